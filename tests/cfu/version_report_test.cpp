// Decoding the firmware-version feature report body into the record that
// applications receive and the registry shows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cfu/versions.h"
#include "driver/firmware_versions.h"

namespace {

// A body with every byte the record must not take set to 0xFF.
std::vector<std::uint8_t> body_with(std::uint8_t count, std::uint8_t revision_byte,
                                    std::size_t entries, std::size_t length = 0) {
    // With length 0 the body is exactly the header and its entries, 4 + 8 * 7 = 60 bytes for
    // seven. A longer or cut body is asked for by passing its length.
    std::vector<std::uint8_t> body(length != 0 ? length : 4 + 8 * entries, 0xFF);
    // Bytes 0 and 3 are written without a check, so a length other than 0 must be at least 4.
    body[0] = count;
    body[3] = revision_byte;
    // The second condition skips an entry that would run past the end, which matters when the
    // requested length is shorter than the entries need.
    for (std::size_t i = 0; i < entries && 4 + 8 * i + 8 <= body.size(); ++i) {
        // The top byte numbers the entry: entry 0 gets 0x01000203 and entry 1 gets 0x02000203, so
        // a swapped or shifted entry shows in its version.
        const std::uint32_t version = 0x01000000u * static_cast<std::uint32_t>(i + 1) + 0x0203;
        std::memcpy(&body[4 + 8 * i], &version, 4);
        // The id is byte 5 of its entry (4 + 5 = 9). Bytes 4, 6 and 7 of the entry keep 0xFF.
        body[9 + 8 * i] = static_cast<std::uint8_t>(0x10 * (i + 1));
    }
    return body;
}

FIRMWARE_VERSIONS decode(const std::vector<std::uint8_t>& body, BOOLEAN* accepted = nullptr) {
    FIRMWARE_VERSIONS versions;
    // The fill makes a field the decoder leaves untouched read as 0xCC, so it can't pass for a
    // zero the decoder wrote.
    std::memset(&versions, 0xCC, sizeof(versions));
    BOOLEAN result =
        DecodeFirmwareVersionReport(body.data(), static_cast<ULONG>(body.size()), &versions);
    if (accepted != nullptr) {
        *accepted = result;
    }
    return versions;
}

// Entries at and past the count are zero, and so are the reserved bytes.
void expect_zero_from(const FIRMWARE_VERSIONS& versions, std::size_t first) {
    // With first at FIRMWARE_COMPONENT_MAX the loop does nothing and only the reserved bytes are
    // checked.
    for (std::size_t i = first; i < FIRMWARE_COMPONENT_MAX; ++i) {
        EXPECT_EQ(versions.ComponentIds[i], 0) << i;
        EXPECT_EQ(versions.ComponentVersions[i], 0u) << i;
    }
    // The OR of the three bytes is 0 only when each of them is 0.
    EXPECT_EQ(versions.Reserved[0] | versions.Reserved[1] | versions.Reserved[2], 0);
}

TEST(VersionReport, DecodesTheWorkedExample) {
    // Four header bytes, then two entries of eight. The second starts at byte 12 with 00 00 01 00,
    // which read little-endian is 0x00010000, or 65536, and its id 0x20 is at byte 17.
    const std::vector<std::uint8_t> body = {0x02, 0x00, 0x00, 0x12, 0x01, 0x02, 0x03,
                                            0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                                            0x01, 0x00, 0x00, 0x20, 0x00, 0x00};
    BOOLEAN accepted = FALSE;
    FIRMWARE_VERSIONS versions = decode(body, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(versions.ComponentCount, 2);
    EXPECT_EQ(versions.ProtocolRevision, 2); // the high nibble of byte 3 is dropped
    EXPECT_EQ(versions.ComponentIds[0], 0x10);
    EXPECT_EQ(versions.ComponentIds[1], 0x20);
    EXPECT_EQ(versions.ComponentVersions[0], 0x04030201u);
    EXPECT_EQ(versions.ComponentVersions[1], 65536u);
    expect_zero_from(versions, 2);
}

TEST(VersionReport, OnlyRevisionsTwoAndFourAreAccepted) {
    // The step of 8 tries the high nibbles 0 and 8, so revision 2 is sent as 0x02 and as 0x82, and
    // both must be accepted.
    for (int high = 0; high < 16; high += 8) {
        for (int revision = 0; revision < 16; ++revision) {
            SCOPED_TRACE(::testing::Message()
                         << "byte 3 = 0x" << std::hex << (high * 16 + revision));
            const auto byte3 = static_cast<std::uint8_t>(high * 16 + revision);
            BOOLEAN accepted = TRUE;
            FIRMWARE_VERSIONS versions = decode(body_with(1, byte3, 1), &accepted);
            const bool wanted = revision == 2 || revision == 4;
            EXPECT_EQ(accepted != FALSE, wanted);
            // The low nibble is recorded for a refused report too, so a caller can still see which
            // revision was sent.
            EXPECT_EQ(versions.ProtocolRevision, revision);
            if (wanted) {
                EXPECT_EQ(versions.ComponentIds[0], 0x10);
            } else {
                // Nothing of a refused report reaches the components.
                expect_zero_from(versions, 0);
            }
        }
    }
}

TEST(VersionReport, BytesOutsideTheFieldsNeverReachTheRecord) {
    // body_with() sets every unused byte to 0xFF; a 60-byte body is the
    // largest the 61-byte report of seven components carries.
    FIRMWARE_VERSIONS versions = decode(body_with(7, 0xF4, 7));
    ASSERT_EQ(versions.ComponentCount, 7);
    // 0xF4 has every high bit set and must still decode as revision 4.
    EXPECT_EQ(versions.ProtocolRevision, 4);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(versions.ComponentIds[i], 0x10 * (i + 1)) << i;
        EXPECT_EQ(versions.ComponentVersions[i], 0x01000000u * (i + 1) + 0x0203) << i;
    }
    // All seven entries are in use, so this checks the reserved bytes alone, where a stray 0xFF
    // from the body would show.
    expect_zero_from(versions, 7);
}

struct CountCase {
    const char* what;
    std::uint8_t reported;
    std::size_t entries;     // entries written into the body
    // A value other than 0 fixes the size, which may end inside an entry the count claims.
    std::size_t body_length; // 0: just the entries
    std::uint8_t decoded;
};

TEST(VersionReport, CountIsCappedAtSevenAndAtWholeEntries) {
    // The expected count is the smallest of the reported count, seven and the whole entries in the
    // body. A 79-byte body holds (79 - 4) / 8 = 9 entries, so seven decides; a 27-byte body holds
    // 23 / 8 = 2, so a reported 3 becomes 2.
    const CountCase cases[] = {
        {"count 0", 0, 0, 0, 0},
        {"count 0 with entries present", 0, 2, 0, 0},
        {"count below the entries", 1, 3, 0, 1},
        {"nine components: the first seven", 9, 9, 79, 7},
        {"count 255 in an 80-byte report", 255, 9, 79, 7},
        {"body ends inside the third entry", 3, 2, 4 + 8 * 2 + 7, 2},
        {"body ends after the second entry", 3, 2, 4 + 8 * 2, 2},
        {"body holds the header only", 2, 0, 4, 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.what);
        BOOLEAN accepted = FALSE;
        FIRMWARE_VERSIONS versions =
            decode(body_with(c.reported, 0x02, c.entries, c.body_length), &accepted);
        // Acceptance doesn't depend on the components: a count of 0 and a body of four header
        // bytes both pass with revision 2.
        EXPECT_TRUE(accepted);
        EXPECT_EQ(versions.ComponentCount, c.decoded);
        for (std::size_t i = 0; i < c.decoded; ++i) {
            EXPECT_EQ(versions.ComponentIds[i], 0x10 * (i + 1)) << i;
        }
        // Where the body holds more entries than are counted, as with 1 of 3, this shows the
        // surplus wasn't copied.
        expect_zero_from(versions, c.decoded);
    }
}

TEST(VersionReport, BodyShorterThanItsHeaderIsNoAcceptedReport) {
    for (std::size_t length = 0; length < 4; ++length) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> body = {0x01, 0x00, 0x00};
        // The length stays below 4, so the resize only trims and byte 3, which carries the
        // revision, is absent each time.
        body.resize(length);
        BOOLEAN accepted = TRUE;
        FIRMWARE_VERSIONS versions = decode(body, &accepted);
        EXPECT_FALSE(accepted);
        // Byte 0 claims one component once the length reaches 1, yet the count must stay 0.
        EXPECT_EQ(versions.ComponentCount, 0);
        expect_zero_from(versions, 0);
    }
}

} // namespace
