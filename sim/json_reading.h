// Reading JSON a user wrote (scenarios, package manifests) without letting
// its shape decide how deep the program recurses: documents nest at most
// kMaxJsonDepth arrays and objects, and a value is quoted in a message by
// its first characters, never by serialising all of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hidcfu::json_reading {

// Far deeper than any scenario or manifest is; a hostile file of tens of
// thousands of brackets would otherwise exhaust the stack in every walk.
inline constexpr int kMaxJsonDepth = 64;

// Thrown for a document nested deeper than kMaxJsonDepth.
class TooDeep : public std::runtime_error {
public:
    TooDeep()
        : std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) +
                             " arrays and objects") {}
};

// nlohmann's parse, with comments as the caller chooses, refusing deep nesting
// while it reads, before any value of that depth is built.
template <class Input> nlohmann::json parse_limited(Input&& input, bool ignore_comments = false) {
    const nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t,
                                                       nlohmann::json&) {
        if (depth > kMaxJsonDepth) {
            throw TooDeep();
        }
        return true;
    };
    return nlohmann::json::parse(std::forward<Input>(input), limit, true, ignore_comments);
}

namespace detail {
inline void dump_bounded(const nlohmann::json& value, std::string& out, std::size_t limit) {
    if (out.size() >= limit) {
        return;
    }
    if (value.is_array() || value.is_object()) {
        out += value.is_array() ? '[' : '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end() && out.size() < limit; ++it) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (value.is_object()) {
                out += nlohmann::json(it.key()).dump() + ':';
            }
            // Each level adds a character, so this recursion ends within
            // `limit` levels whatever the value's depth.
            dump_bounded(*it, out, limit);
        }
        out += value.is_array() ? ']' : '}';
        return;
    }
    std::string scalar = value.dump();
    out += scalar.substr(0, limit + 1 - std::min(out.size(), limit));
}
} // namespace detail

// The value as JSON text, cut to `width` characters with "..." when longer.
inline std::string quoted(const nlohmann::json& value, std::size_t width = 40) {
    std::string text;
    detail::dump_bounded(value, text, width + 1);
    if (text.size() > width) {
        text = text.substr(0, width - 3) + "...";
    }
    return text;
}

} // namespace hidcfu::json_reading
