// What a built module shows a loader: the symbols its dynamic symbol table
// defines for others to bind to, read from the file itself so the check does
// not depend on a tool being installed.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hidcfu::testing {

// Global or weak symbols defined in a section, in table order. A file that is
// not a 64-bit ELF file, or whose tables lie outside it, fails the test and
// gives no names.
inline std::vector<std::string> exported_symbols(const std::filesystem::path& module) {
    std::ifstream in(module, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    Elf64_Ehdr header;
    if (file.size() < sizeof header) {
        ADD_FAILURE() << module << ": not an ELF file";
        return names;
    }
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        ADD_FAILURE() << module << ": not a 64-bit ELF file";
        return names;
    }
    const auto inside = [&](std::uint64_t offset, std::uint64_t size) {
        return offset <= file.size() && size <= file.size() - offset;
    };
    if (!inside(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) {
        ADD_FAILURE() << module << ": section table outside the file";
        return names;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& table : sections) {
        if (table.sh_type != SHT_DYNSYM) {
            continue;
        }
        if (table.sh_link >= sections.size() || !inside(table.sh_offset, table.sh_size)) {
            ADD_FAILURE() << module << ": dynamic symbol table outside the file";
            return {};
        }
        const Elf64_Shdr& strings = sections[table.sh_link];
        if (!inside(strings.sh_offset, strings.sh_size)) {
            ADD_FAILURE() << module << ": symbol names outside the file";
            return {};
        }
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + table.sh_offset + at, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            if (symbol.st_name >= strings.sh_size) {
                ADD_FAILURE() << module << ": a symbol's name lies outside its names";
                return {};
            }
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            names.emplace_back(name, strnlen(name, strings.sh_size - symbol.st_name));
        }
    }
    return names;
}

} // namespace hidcfu::testing
