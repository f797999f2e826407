/*
 * Finds a loaded module's version text by reading the notes mapped in its own image. The handle
 * yields a load base, the base picks the module out of the loader's list of objects, and its note
 * segments are walked until one gives a non-empty text. The result is a copy, so it does not
 * depend on the module staying loaded.
 */
#include "platform/wdf/module_version.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace hidcfu::wdf {

namespace {

constexpr char kNoteName[] = "hidcfu";
constexpr std::uint32_t kVersionNoteType = 1;

std::size_t padded(std::size_t size) {
    // Rounds up to a multiple of 4, the padding of a note's name and text: 7 becomes 8, and 8
    // stays 8.
    return (size + 3) / 4 * 4;
}

// Walks one PT_NOTE segment; returns the version text, or empty.
std::string version_in_notes(const char* notes, std::size_t size) {
    std::size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + offset, sizeof header);
        const std::size_t name_at = offset + sizeof header;
        const std::size_t text_at = name_at + padded(header.n_namesz);
        const std::size_t next = text_at + padded(header.n_descsz);
        // Checked before the name or text is read, since both lie below next; a note that runs
        // past the segment ends the walk.
        if (next > size) {
            return {};
        }
        if (header.n_type == kVersionNoteType && header.n_namesz == sizeof kNoteName &&
            std::memcmp(notes + name_at, kNoteName, sizeof kNoteName) == 0) {
            // The text is NUL-terminated within its size; never read past it.
            const char* text = notes + text_at;
            return std::string(text, strnlen(text, header.n_descsz));
        }
        offset = next;
    }
    return {};
}

} // namespace

std::string read_module_version(void* module) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    struct Search {
        ElfW(Addr) base;
        std::string version;
    } search{map->l_addr, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& wanted = *static_cast<Search*>(data);
            if (info->dlpi_addr != wanted.base) {
                return 0;
            }
            for (ElfW(Half) i = 0; i < info->dlpi_phnum && wanted.version.empty(); ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_NOTE) {
                    wanted.version = version_in_notes(
                        reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr),
                        segment.p_memsz);
                }
            }
            // Non-zero stops the iteration: the module was found, with or without a version.
            return 1;
        },
        &search);
    return search.version;
}

} // namespace hidcfu::wdf
