// What an output path names decides how the command writes it: a regular file
// is replaced whole, a link leads to its file, a device or FIFO is written
// through and stays what it is, and anything else is refused before any work.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/tools/cli_support.h"

namespace hidcfu::tools::testing {
namespace {

namespace fs = std::filesystem;

class OutputPathCli : public CliTest {
protected:
    // `offer build` writes the 16 bytes of the offer's layout: segment, flags,
    // component, token, then the version little-endian; the rest is zero.
    CommandResult build_offer(const std::string& output) const {
        // The component and version give the file non-zero bytes, so a file that was merely
        // created or zero-filled can't pass for the offer.
        return hidcfu(
            {"offer", "build", "--component", "0x2a", "--version", "0x01020304", "-o", output});
    }
    static std::vector<std::uint8_t> offer_bytes() {
        return {0, 0, 0x2a, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    // Everything in the test's directory but the command's own captures.
    std::vector<std::string> entries() const {
        // The listing covers the top level of the directory only. It is sorted because directory
        // iteration has no fixed order, and two snapshots have to compare equal when nothing
        // changed.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            // Running a command leaves these two capture files in the same directory. Counting
            // them would make a before-and-after comparison fail on its own.
            if (name != ".stdout" && name != ".stderr") {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// `output` is the name given to the command and `holder` the file that must receive the bytes.
// They differ when the name is a link, and then `kept_type` requires the link itself to survive.
struct WrittenCase {
    const char* name;
    // Makes what the output path names, inside the test directory.
    std::function<void(const fs::path& dir)> arrange;
    const char* output;
    // Where the offer's bytes must end up.
    const char* holder;
    // The type the output path itself must still have afterwards.
    fs::file_type kept_type;
};

class WrittenOutputs : public OutputPathCli, public ::testing::WithParamInterface<WrittenCase> {};

TEST_P(WrittenOutputs, LandInTheFileTheNameLeadsTo) {
    const WrittenCase& c = GetParam();
    c.arrange(dir_);
    CommandResult build = build_offer(c.output);
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(read_bytes(path(c.holder)), offer_bytes());
    // symlink_status looks at the name itself and does not follow it. With status, a link replaced
    // by a regular file would still report a regular file, and the loss would go unseen.
    EXPECT_EQ(fs::symlink_status(path(c.output)).type(), c.kept_type);
    // A temporary file used for the replacement must be gone once the command has succeeded.
    for (const std::string& name : entries()) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " left behind";
    }
}

// The last argument turns each case's `name` into its test name. GoogleTest requires those to be
// unique and made of letters, digits and underscores, so a new case needs such a name.
INSTANTIATE_TEST_SUITE_P(
    Outputs, WrittenOutputs,
    ::testing::Values(WrittenCase{"new_file", [](const fs::path&) {}, "offer.dat", "offer.dat",
                                  fs::file_type::regular},
                      WrittenCase{"existing_file",
                                  [](const fs::path& dir) {
                                      write_text(dir / "offer.dat", "older and longer");
                                  },
                                  "offer.dat", "offer.dat", fs::file_type::regular},
                      WrittenCase{"link_to_a_file",
                                  [](const fs::path& dir) {
                                      // The link's target is relative, so it is resolved from the
                                      // directory that holds the link and leads to real/offer.dat
                                      // whatever the working directory is.
                                      fs::create_directories(dir / "real");
                                      write_text(dir / "real" / "offer.dat", "old");
                                      fs::create_symlink("real/offer.dat", dir / "offer.dat");
                                  },
                                  "offer.dat", "real/offer.dat", fs::file_type::symlink},
                      WrittenCase{"link_to_a_link_to_a_file",
                                  [](const fs::path& dir) {
                                      // Two hops lie between the output name and the file.
                                      // Stopping after the first would replace middle.dat and
                                      // leave target.dat with its old text.
                                      write_text(dir / "target.dat", "old");
                                      fs::create_symlink("target.dat", dir / "middle.dat");
                                      fs::create_symlink("middle.dat", dir / "offer.dat");
                                  },
                                  "offer.dat", "target.dat", fs::file_type::symlink}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OutputPathCli, ReplacedFileKeepsItsPermissions) {
    write_text(path("offer.dat"), "old");
    // Mode 0600 differs from what a newly created file gets under a common umask: 0666 with umask
    // 022 gives 0644. A replacement that forgot to carry the mode over would open the file to
    // other users and fail here.
    ASSERT_EQ(::chmod(path("offer.dat").c_str(), 0600), 0);
    ASSERT_EQ(build_offer("offer.dat").status, 0);
    EXPECT_EQ(fs::status(path("offer.dat")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OutputPathCli, FifoIsWrittenThroughAndStaysAFifo) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    std::vector<std::uint8_t> received;
    // Opening a FIFO for reading blocks until a writer opens it, and a blocking open for writing
    // waits for a reader. The reader therefore runs on its own thread while the command writes.
    std::thread reader([&] {
        const int fd = ::open(path("pipe").c_str(), O_RDONLY);
        std::uint8_t chunk[256];
        // read returns 0 once the last writer has closed the FIFO, which ends the loop. The offer
        // may arrive in several pieces, so each is appended.
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            received.insert(received.end(), chunk, chunk + n);
        }
        ::close(fd);
    });
    CommandResult build = build_offer("pipe");
    // The join comes before any assertion that can leave the test, since destroying a thread that
    // is still joinable ends the whole process. It also makes `received` ready to read here
    // without a lock.
    reader.join();
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(received, offer_bytes());
    EXPECT_EQ(fs::symlink_status(path("pipe")).type(), fs::file_type::fifo);
}

TEST_F(OutputPathCli, DevicesAreWrittenThroughNeverReplaced) {
    // /dev/null takes the bytes; /dev/full refuses them, and either way the
    // node must still be the character device it was.
    CommandResult to_null = build_offer("/dev/null");
    EXPECT_EQ(to_null.status, 0) << to_null.err;
    // Linux fails each write to /dev/full with ENOSPC, so this reaches the error path of a write
    // that started, after an open that succeeded.
    CommandResult to_full = build_offer("/dev/full");
    EXPECT_EQ(to_full.status, 2);
    EXPECT_NE(to_full.err.find("--output /dev/full: cannot write: No space left on device"),
              std::string::npos)
        << to_full.err;
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
    EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);
}

TEST_F(OutputPathCli, StandardOutputNameWritesToTheDescriptorItself) {
    // Spawned with standard output redirected into a file: the offer joins
    // that file after whatever is there, and the file is not replaced.
    CommandResult build = build_offer("/dev/stdout");
    ASSERT_EQ(build.status, 0) << build.err;
    // At least 16 bytes are needed before the range below may be formed. More are allowed, because
    // standard output also carries whatever the command prints.
    ASSERT_GE(build.out.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(build.out.begin(), build.out.begin() + 16), offer_bytes());
}

// `message` is the text between the "hidcfu: " prefix and the final newline, both of which the
// test adds.
struct RefusedCase {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    const char* output;
    const char* message;
};

class RefusedOutputs : public OutputPathCli, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOutputs, SayWhyAndTouchNothing) {
    const RefusedCase& c = GetParam();
    c.arrange(dir_);
    // The snapshot is taken after `arrange`, so it includes the case's own links and directories.
    // Equality afterwards rules out a created output, a created parent directory and a leftover
    // temporary file.
    const std::vector<std::string> before = entries();
    CommandResult build = build_offer(c.output);
    EXPECT_EQ(build.status, 2);
    // The whole of standard error is compared, so a second line or a changed word fails the case.
    EXPECT_EQ(build.err, std::string("hidcfu: ") + c.message + "\n");
    EXPECT_EQ(entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedOutputs,
    ::testing::Values(
        RefusedCase{"missing_directory", [](const fs::path&) {}, "nowhere/deeper/offer.dat",
                    "--output nowhere/deeper/offer.dat: cannot write: the directory "
                    "nowhere/deeper does not exist"},
        RefusedCase{"directory", [](const fs::path& dir) { fs::create_directories(dir / "d"); },
                    "d", "--output d: cannot write: it is a directory"},
        RefusedCase{"dangling_link",
                    [](const fs::path& dir) { fs::create_symlink("gone.dat", dir / "l"); }, "l",
                    "--output l: refused: it is a symbolic link to a file that does not exist"},
        RefusedCase{"looping_link", [](const fs::path& dir) { fs::create_symlink("l", dir / "l"); },
                    "l", "--output l: refused: it is a symbolic link that loops"},
        RefusedCase{"file_as_directory", [](const fs::path& dir) { write_text(dir / "f", "x"); },
                    "f/offer.dat", "--output f/offer.dat: cannot write: Not a directory"},
        RefusedCase{"control_characters_escaped", [](const fs::path&) {}, "no\x1b[2Jdir/offer.dat",
                    "--output no\\u001b[2Jdir/offer.dat: cannot write: the directory "
                    "no\\u001b[2Jdir does not exist"},
        RefusedCase{"empty_name", [](const fs::path&) {}, "", "--output: no file name given"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OutputPathCli, SocketIsRefused) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The address starts zeroed, which supplies the NUL after the path that is copied in below.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("s").string();
    // The test is strict so that one byte of sun_path stays free for that NUL. A deep temporary
    // directory stops the test here instead of overrunning the array.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding is what creates the socket's node in the file system. The node outlives the
    // descriptor, so the type can still be checked after the close.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    CommandResult build = build_offer("s");
    ::close(fd);
    EXPECT_EQ(build.status, 2);
    EXPECT_EQ(build.err, "hidcfu: --output s: refused: it is a socket, not a file\n");
    EXPECT_EQ(fs::symlink_status(path("s")).type(), fs::file_type::socket);
}

// `option` is what must follow "hidcfu: " and precede a space. For an empty file name it includes
// the colon, as in "--trace:".
struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    const char* option;
};

class EveryOutputOption : public OutputPathCli,
                          public ::testing::WithParamInterface<CommandCase> {};

// Each output is checked before the command reads or runs anything, and the
// message names the option: a run that ends in "cannot write" has lost its
// record.
TEST_P(EveryOutputOption, IsCheckedFirstAndNamedInTheMessage) {
    const CommandCase& c = GetParam();
    // The payload input exists, so a refusal of that command can come only from its output. The
    // directory `taken` serves as an output that can't be a file.
    write_text(path("firmware.bin"), "0123456789abcdef");
    fs::create_directories(path("taken"));
    CommandResult result = hidcfu(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Searching backwards from position 0 can match only at the start, so this checks a prefix:
    // the option has to be the first thing named.
    EXPECT_EQ(result.err.rfind(std::string("hidcfu: ") + c.option + " ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// `package build` has both a missing manifest and a missing output directory, and must report the
// output, which proves the order of the checks. The last case gives one file two spellings, "x"
// and "./x", so comparing the option texts would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Commands, EveryOutputOption,
    ::testing::Values(
        CommandCase{"offer_build", {"offer", "build", "-o", "missing/o.dat"}, "--output"},
        CommandCase{"payload_convert",
                    {"payload", "convert", "firmware.bin", "--address", "0", "-o", "taken"},
                    "--output"},
        CommandCase{"package_build",
                    {"package", "build", "absent.json", "-o", "missing/p.dat"},
                    "--output"},
        CommandCase{"run_trace", {"run", "--time", "virtual", "--trace", "taken"}, "--trace"},
        CommandCase{"run_pcap", {"run", "--time", "virtual", "--pcap", "missing/x.pcap"}, "--pcap"},
        CommandCase{"run_registry",
                    {"run", "--time", "virtual", "--save-registry", "taken"},
                    "--save-registry"},
        CommandCase{"run_empty_trace", {"run", "--time", "virtual", "--trace", ""}, "--trace:"},
        CommandCase{"run_same_file_twice",
                    {"run", "--time", "virtual", "--pcap", "x", "--trace", "./x"},
                    "--pcap"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OutputPathCli, SameFileThroughALinkIsRefusedToo) {
    write_text(path("real.reg"), "old");
    fs::create_symlink("real.reg", path("alias.reg"));
    // The two names share no text, and only following the link shows that both are real.reg. The
    // message names both options, and the old content must survive because nothing has been opened
    // for writing.
    CommandResult result =
        hidcfu({"run", "--time", "virtual", "--save-registry", "alias.reg", "--trace", "real.reg"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hidcfu: --save-registry alias.reg: refused: --trace real.reg names "
                          "the same file, and one output would overwrite the other\n");
    EXPECT_EQ(read_text(path("real.reg")), "old");
}

} // namespace
} // namespace hidcfu::tools::testing
