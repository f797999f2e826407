// The module's version record, which on Windows would be the version resource
// of the driver binary: an ELF note ("hidcfu", type 1) that holds the version
// text, so a host can read it from the loaded image without running any
// driver code.
#include <cstdint>

#ifndef HIDCFU_DRIVER_VERSION
#error "the build passes HIDCFU_DRIVER_VERSION"
#endif

namespace {

constexpr char kVersionText[] = HIDCFU_DRIVER_VERSION;

// The note's layout: the sizes of name and text, its type, then the name and
// the text, each padded to a multiple of four bytes.
struct VERSION_NOTE {
    std::uint32_t NameSize;
    std::uint32_t TextSize;
    std::uint32_t Type;
    char Name[8];
    char Text[(sizeof(kVersionText) + 3) / 4 * 4];
};

constexpr VERSION_NOTE MakeVersionNote() {
    VERSION_NOTE note{sizeof("hidcfu"), sizeof(kVersionText), 1, "hidcfu", {}};
    for (unsigned i = 0; i < sizeof(kVersionText); ++i) {
        note.Text[i] = kVersionText[i];
    }
    return note;
}

} // namespace

__attribute__((section(".note.hidcfu.version"), used, aligned(4)))
const VERSION_NOTE DriverVersionNote = MakeVersionNote();
