// A driver module shows the framework exactly one symbol, its entry stub:
// read from the dynamic symbol table of the built modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/elf_exports.h"

namespace {

using hidcfu::testing::exported_symbols;

TEST(ModuleExports, EveryDriverModuleExportsOnlyItsEntry) {
    for (const char* module : {"hidcfu_driver.so", "wdf_test_good.so", "wdf_test_broken.so"}) {
        SCOPED_TRACE(module);
        EXPECT_EQ(exported_symbols(std::string(HIDCFU_MODULE_DIR) + "/" + module),
                  std::vector<std::string>{"FxDriverEntryUm"});
    }
}

} // namespace
