// The command line as a user meets it first: --version, help, a mistyped
// command, and the names options give their values in help texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/run/run_support.h"

namespace hidcfu::run_testing {
namespace {

namespace fs = std::filesystem;

// Runs the built hidcfu binary and holds its exit status, standard output and standard error
// against what a user should see. The helpers turn text into data: one splits output into lines,
// one takes the expected version from the build script, and one pulls command names out of a help
// text. The last test feeds those names back in as new commands to ask about, so it walks the
// command tree without a list of its own.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The project's version as the top-level CMakeLists.txt declares it.
std::string declared_version() {
    std::ifstream in(source_dir() / "CMakeLists.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    // The match holds iterators into this string, so it needs a named string that lives until the
    // captured version has been copied out.
    const std::string cmake = text.str();
    // A CMakeLists.txt that cannot be opened leaves the text empty and fails here too.
    if (!std::regex_search(cmake, match, std::regex(R"(project\(hidcfu VERSION ([0-9.]+))"))) {
        ADD_FAILURE() << "no project(hidcfu VERSION ...) in CMakeLists.txt";
        return {};
    }
    return match[1];
}

// The commands a help text lists under "Commands:".
std::vector<std::string> listed_commands(const std::string& help) {
    std::vector<std::string> commands;
    bool in_list = false;
    for (const std::string& line : lines_of(help)) {
        if (line == "Commands:") {
            in_list = true;
        } else if (in_list && line.rfind("  ", 0) == 0) {
            // The name runs from column 2 to the next space: "  offer  ..." finds the space at 7
            // and takes 5 characters. Without a space the huge count is cut at the line's end.
            // Entries must be indented by exactly two spaces, since a deeper indent gives an empty
            // name.
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else {
            // Any line not indented, a blank one included, closes the list, so indented option
            // lines further down are not taken for commands.
            in_list = false;
        }
    }
    return commands;
}

TEST(CommandLine, VersionNamesTheCommandTheModuleItLoadsAndTheBinding) {
    const auto outcome = run_hidcfu({"--version"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string version = declared_version();
    const fs::path module =
        hidcfu_binary().parent_path().parent_path() / "lib" / "hidcfu_driver.so";
    // Comparing whole vectors also fails on an extra, missing or reordered line.
    EXPECT_EQ(lines_of(outcome.out),
              (std::vector<std::string>{
                  "hidcfu " + version, "driver module " + version + " (" + module.string() + ")",
                  "framework WUDFx02000 2.0, bound by the module's entry stub"}));
}

TEST(CommandLine, VersionWithoutALoadableModuleSaysWhyAndFails) {
    TestDirectory empty;
    const auto outcome =
        run_hidcfu({"--version"}, source_dir(), {"HIDCFU_MODULE_DIR=" + empty.path().string()});
    EXPECT_EQ(outcome.status, 1);
    // Not even the command's own version may be printed once the module fails to load.
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("the driver module did not load: cannot load driver module " +
                               (empty.path() / "hidcfu_driver.so").string()),
              std::string::npos)
        << outcome.err;
}

TEST(CommandLine, AnUnknownCommandIsNamedAndTheCommandsListed) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::vector<std::string> listed;
    };
    // The quoted name stops at the first unknown word, so "x" is left out, and a leading "help" is
    // not part of it.
    const Case cases[] = {
        {{"bogus"},
         "hidcfu: unknown command 'bogus'; the commands of hidcfu are: ",
         {"offer", "payload", "package", "trace", "run", "help"}},
        {{"bogus", "--json"}, "hidcfu: unknown command 'bogus'", {"run"}},
        {{"offer", "bogus", "x"},
         "hidcfu: unknown command 'offer bogus'; the commands of hidcfu offer are: ",
         {"build", "show"}},
        {{"help", "package", "nope"}, "hidcfu: unknown command 'package nope'", {"check"}},
        {{}, "hidcfu: no command given; the commands are: ", {"offer", "run"}},
    };
    for (const Case& c : cases) {
        const auto outcome = run_hidcfu(c.args);
        const std::string line = ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.status, 2) << line;
        EXPECT_EQ(outcome.out, "") << line;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(outcome.err.rfind(c.message, 0), 0u) << line << ": " << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        for (const std::string& command : c.listed) {
            // The delimiters demand a whole word: "run" inside a longer word does not count.
            EXPECT_TRUE(std::regex_search(outcome.err, std::regex("[ ,]" + command + "(,|\\s|$)")))
                << line << ": " << command << " not listed in " << outcome.err;
        }
    }
}

// Every command and command of a command: `hidcfu help X Y` is what
// `hidcfu X Y --help` prints, and no option's value is a bare "TEXT".
TEST(CommandLine, HelpOfEveryCommandMatchesItsOwnHelpAndNamesEveryValue) {
    // The empty word list stands for the program itself: `hidcfu help` against `hidcfu --help`.
    std::vector<std::vector<std::string>> pending = {{}};
    // Counted so that a help text whose list is no longer recognised cannot end the walk early and
    // still pass.
    int commands = 0;
    while (!pending.empty()) {
        // A copy, because pop_back destroys the element.
        const std::vector<std::string> words = pending.back();
        pending.pop_back();
        std::vector<std::string> help_args = {"help"};
        help_args.insert(help_args.end(), words.begin(), words.end());
        const auto help = run_hidcfu(help_args);
        const std::string name = "hidcfu " + ::testing::PrintToString(words);
        ASSERT_EQ(help.status, 0) << name << ": " << help.err;
        std::vector<std::string> own_args = words;
        own_args.push_back("--help");
        EXPECT_EQ(help.out, run_hidcfu(own_args).out) << name;
        EXPECT_EQ(help.out.find(" TEXT"), std::string::npos) << name << ":\n" << help.out;
        // A help text without a command list adds nothing, which is how the walk ends.
        for (const std::string& command : listed_commands(help.out)) {
            std::vector<std::string> next = words;
            next.push_back(command);
            pending.push_back(next);
        }
        ++commands;
    }
    // The program, its five commands, help, and the commands of offer,
    // payload, package and trace at least.
    EXPECT_GE(commands, 16);
}

} // namespace
} // namespace hidcfu::run_testing
