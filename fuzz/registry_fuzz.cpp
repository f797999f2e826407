// The registry's .reg reader and writer (reg_file.h) over any text. A text is
// taken whole or refused with a RegistryError, leaving the tree as it was; no
// other exception escapes. What is taken saves to text that loads into the
// same tree, and saving again gives the same text; the saved file's own bytes
// (UTF-16LE after a byte-order mark) load to that tree too. A UTF-8 text and
// its UTF-16LE copy with a byte-order mark are one file in two encodings: both
// load to the same tree, or both are refused with the same message.
//
// Input: the .reg text.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/wdf/reg_file.h"
#include "platform/wdf/registry.h"
#include "platform/win32/text.h"

namespace {

using hidcfu::wdf::Registry;
using hidcfu::wdf::RegistryError;

// The saved text of the tree `bytes` load to, or the message that refuses
// them.
struct Loaded {
    std::optional<std::string> saved;
    std::string refusal;
};

Loaded load(std::string_view bytes) {
    Registry registry;
    const std::string empty = registry.save();
    try {
        registry.load(bytes, "fuzz.reg");
    } catch (const RegistryError& error) {
        FUZZ_CHECK(registry.save() == empty, "a refused text changed the tree");
        return {std::nullopt, error.what()};
    }
    try {
        return {registry.save(), ""};
    } catch (const RegistryError&) {
        // Values the text format cannot hold (a line break) are refused when
        // saving, never when loading.
        return {std::nullopt, ""};
    }
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void check_saved_text_loads_back(const std::string& saved) {
    Registry again;
    again.load(saved, "saved.reg");
    FUZZ_CHECK(again.save() == saved, "saved text did not load back to the same tree");
    Registry from_file;
    from_file.load(as_text(hidcfu::wdf::reg::file_bytes(saved)), "saved.reg");
    FUZZ_CHECK(from_file.save() == saved, "the saved file's UTF-16 bytes load to another tree");
}

// UTF-8 text that the reader takes as UTF-8 (no byte-order mark of either
// kind in front), as the UTF-16LE file the registry editor would write of it.
std::optional<std::vector<std::uint8_t>> utf16_copy(std::string_view text) {
    if (text.size() >= 2 && (static_cast<unsigned char>(text[0]) == 0xFF ||
                             static_cast<unsigned char>(text[0]) == 0xFE)) {
        return std::nullopt;
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::nullopt;
    }
    const auto units = hidcfu::platform::text::to_utf16(text);
    if (!units) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes{0xFF, 0xFE};
    for (const char16_t unit : *units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Loaded loaded = load(text);
    if (loaded.saved) {
        check_saved_text_loads_back(*loaded.saved);
    }
    if (const auto copy = utf16_copy(text)) {
        const Loaded wide = load(as_text(*copy));
        FUZZ_CHECK(wide.saved == loaded.saved && wide.refusal == loaded.refusal,
                   "the UTF-16LE copy of a UTF-8 text loads otherwise: \"%s\" against \"%s\"",
                   wide.refusal.c_str(), loaded.refusal.c_str());
    }
    return 0;
}
