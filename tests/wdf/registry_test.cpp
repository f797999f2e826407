// The registry tree of a framework host: .reg text in and out, names without
// regard to case, refusals that say where and change nothing, and the log of
// what the driver assigned.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wdf/reg_file.h"
#include "platform/wdf/registry.h"

namespace hidcfu::wdf {
namespace {

constexpr char kDevice[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\HID\\Dev\\1";

TEST(RegistryTest, RegTextRoundTripsWithCaseEscapesAndComments) {
    const std::string text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a device prepared by hand\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\HID\\Dev\\1\\CFU]\r\n"
        "\"Path\"=\"C:\\\\images\\\\\\\"new\\\"\"\r\n"
        "\"Retries\"=dword:0000002A\r\n"
        "@=\"default\"\r\n";
    Registry registry;
    registry.load(text, "device.reg");

    const std::string cfu = std::string(kDevice) + "\\CFU";
    EXPECT_EQ(registry.get(cfu, "path"), Registry::Value(std::u16string(u"C:\\images\\\"new\"")));
    EXPECT_EQ(registry.get("HKLM\\system\\currentcontrolset\\enum\\hid\\dev\\1\\cfu", "RETRIES"),
              Registry::Value(std::uint32_t{42}));
    EXPECT_EQ(registry.get(cfu, ""), Registry::Value(std::u16string(u"default")));
    EXPECT_EQ(registry.canonical("\\Registry\\Machine\\system\\CURRENTCONTROLSET"),
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet");

    const std::string saved = registry.save();
    Registry again;
    again.load(saved);
    EXPECT_EQ(again.save(), saved);
    EXPECT_NE(saved.find("\"Retries\"=dword:0000002a"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"Path\"=\"C:\\\\images\\\\\\\"new\\\"\""), std::string::npos) << saved;
}

TEST(RegistryTest, RefusedTextSaysWhereAndChangesNothing) {
    // Each text first makes a key and a value that must not survive the
    // refusal of what follows.
    const std::string staged =
        "Windows Registry Editor Version 5.00\n[HKLM\\Staged]\n\"S\"=\"s\"\n";
    struct Case {
        const char* name;
        std::string rest;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"bad escape", "\"Path\"=\"C:\\images\"\n", "line 4: value \"Path\": '\\i'"},
        {"closing quote missing", "\"Path\"=\"open\n", "line 4: value \"Path\": closing quote"},
        {"dword too long", "\"N\"=dword:123456789\n", "1 to 8 hex digits"},
        {"dword not hex", "\"N\"=dword:12g4\n", "'g' is not a hex digit"},
        {"unknown type", "\"N\"=str(2):x\n", "expected \"text\", dword:, hex:, hex(TYPE): or -"},
        {"hex byte of one digit", "\"N\"=hex:01,2,03\n", "byte 1 of the hex list: expected two"},
        {"hex byte not hex", "\"N\"=hex:01,\\\n  zz\n", "line 4: value \"N\": byte 1"},
        {"hex list ending in a comma", "\"N\"=hex:01,\n", "expected a byte after the last ','"},
        {"qword of seven bytes", "\"N\"=hex(b):01,02,03,04,05,06,07\n", "expected 8 bytes"},
        {"odd UTF-16 in hex(2)", "\"N\"=hex(2):41,00,42\n", "3 bytes of UTF-16 text"},
        {"type not hex", "\"N\"=hex(x1):00\n", "expected a hex digit in the type"},
        {"another hive", "[HKEY_CURRENT_USER\\A]\n", "expected a key under HKEY_LOCAL_MACHINE"},
        {"deleting another hive", "[-HKEY_CURRENT_USER\\A]\n", "under HKEY_LOCAL_MACHINE"},
        {"value after a deleted key", "[-HKLM\\Staged]\n\"N\"=dword:1\n",
         "line 5: value \"N\": expected a [key] line"},
        {"a stray line", "Path=x\n", "expected a [key], a \"name\"= or @= value"},
        // Loaded, such bytes would make a tree whose saved file cannot be written.
        {"a key name not UTF-8", "[HKLM\\k\xFF]\n", "line 4: text that is not valid UTF-8"},
        {"a text cut inside a character", "\"N\"=\"a\xC3\"\n", "line 4: text that is not valid"},
        // 513 levels: one past what Windows keeps; a deep hostile file would
        // otherwise grow the tree and its saved text without bound.
        {"a key too deep",
         "[HKLM" +
             [] {
                 std::string path;
                 for (int i = 0; i < 513; ++i) {
                     path += "\\k";
                 }
                 return path;
             }() +
             "]\n",
         "it is 513 keys deep, and a key is at most 512 deep"},
        {"a key name too long", "[HKLM\\" + std::string(256, 'n') + "]\n",
         "the name of key 1 is 256 characters, and a key name is at most 255"},
        // 100 keys of 200 characters: each within its limits, the path not;
        // every saved key line repeats the whole path.
        {"a key path too long",
         "[HKLM" +
             [] {
                 std::string path;
                 for (int i = 0; i < 100; ++i) {
                     path += "\\" + std::string(200, 'p');
                 }
                 return path;
             }() +
             "]\n",
         "its path is 20100 characters, and a key path is at most 16383"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        registry.set_string(kDevice, "Kept", "yes");
        const std::string before = registry.save();
        try {
            registry.load(staged + c.rest, "user.reg");
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& error) {
            const std::string what = error.what();
            EXPECT_EQ(what.rfind("user.reg: line ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
        EXPECT_EQ(registry.save(), before);
        EXPECT_FALSE(registry.key_exists("HKLM\\Staged"));
    }
}

TEST(RegistryTest, DeepestKeyWindowsKeepsRoundTripsAndDeeperIsQuotedInPart) {
    std::string deepest = "HKLM";
    for (int i = 0; i < 512; ++i) {
        deepest += "\\" + std::string(i == 511 ? 255 : 1, 'k');
    }
    Registry registry;
    registry.load("Windows Registry Editor Version 5.00\n[" + deepest + "]\n\"V\"=dword:00000007\n",
                  "deep.reg");
    Registry again;
    again.load(registry.save(), "saved.reg");
    EXPECT_EQ(again.get(deepest, "V"), Registry::Value(std::uint32_t{7}));

    // 20,000 levels: the message says what is wrong without quoting all 40 KB.
    std::string hostile = "HKLM";
    for (int i = 0; i < 20000; ++i) {
        hostile += "\\k";
    }
    try {
        again.create_key(hostile);
        ADD_FAILURE() << "accepted";
    } catch (const RegistryError& error) {
        EXPECT_LT(std::string(error.what()).size(), 200u) << error.what();
        EXPECT_NE(std::string(error.what()).find("20000 keys deep"), std::string::npos);
    }
}

// The deepest tree a file may load is taken apart on a thread whose stack
// holds far fewer frames than the tree has levels, in both ways a tree goes:
// a key deleted with its subtree, and the whole registry at its end.
TEST(RegistryTest, TheDeepestTreeIsDestroyedWithoutRecursion) {
    std::string deepest = "HKLM";
    for (int i = 0; i < 512; ++i) {
        deepest += "\\k";
    }
    const std::string text = "Windows Registry Editor Version 5.00\n[" + deepest + "]\n";
    auto registry = std::make_unique<Registry>();
    registry->load(text, "deep.reg");
    struct Work {
        std::unique_ptr<Registry> registry;
        std::string text;
    } work{std::move(registry), text};
    const auto destroy = [](void* arg) -> void* {
        auto& w = *static_cast<Work*>(arg);
        // A copy of the tree is loaded, and the old one destroyed, with
        // the key two levels down deleted with its 510 levels below.
        w.registry->load("Windows Registry Editor Version 5.00\n[-HKLM\\k\\k]\n", "delete.reg");
        w.registry->load(w.text, "again.reg");
        w.registry.reset();
        return nullptr;
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // Far below what 512 levels of nested destructors take.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, destroy, &work), 0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(work.registry, nullptr);
}

// `ascii` as UTF-16LE after the byte-order mark FF FE: the bytes the
// registry editor exports.
std::string utf16le_file(const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// One export as the registry editor writes it, every kind of line it holds,
// read from both of its encodings and both line ends. The expected values
// are the data's own meaning: hex(2) "C:\fw" is the units 43 3A 5C 66 77
// and a NUL, hex(7) the texts "a" and "bc", hex(b) the qword 0x0102030405060708
// stored least significant byte first.
TEST(RegistryTest, ReadsWhatTheRegistryEditorExports) {
    const std::string lines[] = {
        "Windows Registry Editor Version 5.00",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Old]",
        "\"Gone\"=\"soon\"",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Dev\\CFU]",
        "@=\"default\"",
        "\"Path\"=hex(2):43,00,3a,00,5c,00,\\",
        "  66,00,77,00,00,00",
        "\"List\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00",
        "\"Big\"=hex(b):08,07,06,05,04,03,02,01",
        "\"Blob\"=hex:de,ad,be,ef",
        "\"Empty\"=hex:",
        "\"None\"=hex(0):01",
        "\"Count\"=dword:0000002a",
        "\"Stale\"=dword:00000001",
        "\"Stale\"=-",
        "",
        "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Old]",
        "[-HKEY_LOCAL_MACHINE\\SYSTEM\\NeverThere]",
    };
    for (const char* end : {"\r\n", "\n"}) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + end;
        }
        for (const bool wide : {true, false}) {
            SCOPED_TRACE(std::string(wide ? "UTF-16LE" : "UTF-8") +
                         (end[0] == '\r' ? " CRLF" : " LF"));
            Registry registry;
            registry.load(wide ? utf16le_file(text) : text, "export.reg");
            const std::string cfu = "HKLM\\SYSTEM\\Dev\\CFU";
            EXPECT_EQ(registry.get(cfu, ""), Registry::Value(std::u16string(u"default")));
            EXPECT_EQ(registry.get(cfu, "Path"), Registry::Value(ExpandString{u"C:\\fw"}));
            EXPECT_EQ(registry.get(cfu, "List"), Registry::Value(MultiString{{u"a", u"bc"}}));
            EXPECT_EQ(registry.get(cfu, "Big"), Registry::Value(Qword{0x0102030405060708u}));
            EXPECT_EQ(registry.get(cfu, "Blob"),
                      Registry::Value(Binary{3, {0xDE, 0xAD, 0xBE, 0xEF}}));
            EXPECT_EQ(registry.get(cfu, "Empty"), Registry::Value(Binary{3, {}}));
            EXPECT_EQ(registry.get(cfu, "None"), Registry::Value(Binary{0, {0x01}}));
            EXPECT_EQ(registry.get(cfu, "Count"), Registry::Value(std::uint32_t{42}));
            EXPECT_EQ(registry.get(cfu, "Stale"), std::nullopt);
            EXPECT_FALSE(registry.key_exists("HKLM\\SYSTEM\\Old"));
        }
    }
}

// REGEDIT4 files hold hex(2) and hex(7) text one byte a character.
TEST(RegistryTest, ReadsRegedit4) {
    Registry registry;
    registry.load("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"P\"=hex(2):43,3a,5c,00\n"
                  "\"L\"=hex(7):61,00,62,00,00\n",
                  "old.reg");
    EXPECT_EQ(registry.get("HKLM\\A", "P"), Registry::Value(ExpandString{u"C:\\"}));
    EXPECT_EQ(registry.get("HKLM\\A", "L"), Registry::Value(MultiString{{u"a", u"b"}}));
}

// What --save-registry writes is what the editor imports: the 5.00 header,
// CRLF and nothing but CRLF, every kind of value, long lists continued within
// 80 columns, and a file in UTF-16LE with its mark that reads back the same.
TEST(RegistryTest, SavesWhatTheRegistryEditorImports) {
    Registry registry;
    const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\Dev";
    registry.set(key, "Text", std::u16string(u"a \"quoted\" C:\\path"));
    registry.set(key, "Number", std::uint32_t{0xABCDEF01});
    registry.set(key, "Path",
                 ExpandString{u"%SystemRoot%\\System32\\DriverStore\\FileRepository\\fw"});
    registry.set(key, "List", MultiString{{u"one", u"two"}});
    registry.set(key, "Big", Qword{0x1122334455667788u});
    registry.set(key, "Blob", Binary{3, {1, 2, 3}});
    registry.set(key, "Odd", Binary{0x20, {9}});
    const std::string text = registry.save();
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n", 0), 0u) << text;
    std::size_t bare_line_feeds = 0;
    std::size_t longest = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            bare_line_feeds += i == 0 || text[i - 1] != '\r';
            longest = std::max(longest, i - line_start - 1);
            line_start = i + 1;
        }
    }
    EXPECT_EQ(bare_line_feeds, 0u);
    EXPECT_LE(longest, 80u) << text;
    EXPECT_NE(text.find("\"Number\"=dword:abcdef01\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Big\"=hex(b):88,77,66,55,44,33,22,11\r\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("\"List\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Blob\"=hex:01,02,03\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Odd\"=hex(20):09\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Path\"=hex(2):25,00,53,00,"), std::string::npos) << text;

    const std::vector<std::uint8_t> file = reg::file_bytes(text);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xFE);
    EXPECT_EQ(file.size(), 2 + 2 * text.size()); // ASCII text: one unit a byte
    Registry again;
    again.load(std::string(file.begin(), file.end()), "saved.reg");
    EXPECT_EQ(again.save(), text);
    for (const auto& [name, value] : registry.values(key)) {
        EXPECT_EQ(again.get(key, name), value) << name;
    }
}

TEST(RegistryTest, MissingHeaderIsRefused) {
    Registry registry;
    EXPECT_THROW(registry.load("[HKLM\\A]\n\"N\"=dword:1\n", "user.reg"), RegistryError);
    EXPECT_THROW(registry.load("", "user.reg"), RegistryError);
    EXPECT_FALSE(registry.key_exists("HKLM\\A"));
}

TEST(RegistryTest, DriverAssignmentsAreLoggedInOrderUnderTheStoredCase) {
    Registry registry;
    registry.create_key(std::string(kDevice) + "\\WDF");
    registry.driver_assign("hklm\\system\\currentcontrolset\\enum\\hid\\dev\\1\\wdf", "FwCount", 2);
    registry.driver_assign(std::string(kDevice) + "\\WDF", "ProtocolRevision", 2);
    registry.driver_assign(std::string(kDevice) + "\\WDF", "fwcount", 3);

    const auto writes = registry.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].key, std::string(kDevice) + "\\WDF");
    EXPECT_EQ(writes[0].name, "FwCount");
    EXPECT_EQ(writes[2].value, 3u);
    // One value, keeping the case it was made with, holding the last number.
    const auto values = registry.values(std::string(kDevice) + "\\WDF");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].first, "FwCount");
    EXPECT_EQ(values[0].second, Registry::Value(std::uint32_t{3}));
    registry.clear_writes();
    EXPECT_TRUE(registry.writes().empty());
}

} // namespace
} // namespace hidcfu::wdf
