// The registry tree of a framework host: .reg text in and out, names without
// regard to case, refusals that say where and change nothing, and the log of
// what the driver assigned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {"unsupported type", "\"N\"=hex:01,02\n", "type \"hex\" is not supported"},
        {"deleting a key", "[-HKLM\\A]\n", "deleting keys"},
        {"another hive", "[HKEY_CURRENT_USER\\A]\n", "only HKEY_LOCAL_MACHINE is kept"},
        {"a stray line", "Path=x\n", "neither a [key] nor"},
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
