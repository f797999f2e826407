// The module the framework loads exports exactly its entry, read from the
// module's own dynamic symbol table.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/module_fixture.h"

namespace hidcfu::testing {
namespace {

// The names of every symbol the module defines for others to bind to.
std::set<std::string> exported_symbols(const std::filesystem::path& module) {
    std::ifstream in(module, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that cannot be opened reads as empty and ends here too, before the header copy could
    // run past the buffer.
    if (file.size() < sizeof(Elf64_Ehdr)) {
        // ASSERT_* needs a function returning void, so a fatal finding is recorded and the empty
        // set returned.
        ADD_FAILURE() << module << " is not an ELF file";
        return names;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof(header));
    EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    // Keeps the header copy below inside the buffer: 30 sections of 64 bytes need 1920 bytes from
    // e_shoff on.
    if (header.e_shoff + std::size_t{header.e_shnum} * sizeof(Elf64_Shdr) > file.size()) {
        ADD_FAILURE() << "section table outside the file";
        return names;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    for (const auto& section : sections) {
        // For a symbol table, sh_link is the index of its string table, so it is checked before it
        // is used.
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) {
            continue;
        }
        const auto& strings = sections[section.sh_link];
        // Entries are 24 bytes, so a 240-byte table holds 10; the reserved entry 0 is undefined
        // and drops out below.
        const std::size_t count = section.sh_size / sizeof(Elf64_Sym);
        for (std::size_t i = 0; i < count; ++i) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + section.sh_offset + i * sizeof(Elf64_Sym),
                        sizeof(symbol));
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are imports and local ones cannot be bound from outside; weak
            // definitions still count as exports.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            names.insert(file.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST(DriverModule, ExportsOnlyTheFrameworkEntry) {
    // Set equality fails on a missing entry as well as on an extra export.
    EXPECT_EQ(exported_symbols(driver_module_path()), std::set<std::string>{"FxDriverEntryUm"});
}

} // namespace
} // namespace hidcfu::testing
