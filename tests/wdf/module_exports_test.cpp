// A driver module shows the framework exactly one symbol, its entry stub:
// read from the dynamic symbol table of the built modules.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Names the module defines and exports (global or weak, defined in a section).
std::vector<std::string> exported_symbols(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A module that cannot be opened leaves the image empty, so it is reported by the size check
    // below instead of being read as a header.
    std::vector<char> image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) {
        // ADD_FAILURE lets a function that returns a value record the failure; the empty list
        // returned then fails the caller's comparison as well.
        ADD_FAILURE() << path << ": not an ELF file";
        return names;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << ": not a 64-bit ELF file";
        return names;
    }
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry;
        // The stride comes from the header's e_shentsize, and the entry is copied out because a
        // byte buffer promises no alignment for the struct.
        std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize,
                    sizeof entry);
        return entry;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a dynamic symbol table, sh_link is the index of the string table that its st_name
        // offsets point into.
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size;
             offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are imports, and local ones are not visible to other modules. The
            // reserved null entry at index 0 is undefined too, so it drops out here.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            names.emplace_back(image.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST(ModuleExports, EveryDriverModuleExportsOnlyItsEntry) {
    for (const char* module : {"hidcfu_driver.so", "wdf_test_good.so", "wdf_test_broken.so"}) {
        SCOPED_TRACE(module);
        // Whole vectors are compared, so an extra export fails just as a missing entry stub does.
        EXPECT_EQ(exported_symbols(std::string(HIDCFU_MODULE_DIR) + "/" + module),
                  std::vector<std::string>{"FxDriverEntryUm"});
    }
}

} // namespace
