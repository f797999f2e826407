// The module the framework loads exports exactly its entry, read from the
// module's own dynamic symbol table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/elf_exports.h"
#include "tests/support/module_fixture.h"

namespace hidcfu::testing {
namespace {

TEST(DriverModule, ExportsOnlyTheFrameworkEntry) {
    EXPECT_EQ(exported_symbols(driver_module_path()), std::vector<std::string>{"FxDriverEntryUm"});
}

} // namespace
} // namespace hidcfu::testing
