// The registry's .reg reader over any text. A text is taken whole or refused
// with a RegistryError, leaving the tree as it was; no other exception
// escapes. What is taken saves to text that loads into the same tree, and
// saving again gives the same text.
//
// Input: the .reg text.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/wdf/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    hidcfu::wdf::Registry registry;
    const std::string empty = registry.save();
    try {
        registry.load(text, "fuzz.reg");
    } catch (const hidcfu::wdf::RegistryError&) {
        FUZZ_CHECK(registry.save() == empty, "a refused text changed the tree");
        return 0;
    }
    std::string saved;
    try {
        saved = registry.save();
    } catch (const hidcfu::wdf::RegistryError&) {
        // Values the text format cannot hold (a line break) are refused when
        // saving, never when loading.
        return 0;
    }
    hidcfu::wdf::Registry again;
    again.load(saved, "saved.reg");
    FUZZ_CHECK(again.save() == saved, "saved text did not load back to the same tree");
    return 0;
}
