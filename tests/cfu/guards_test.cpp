// What the version query and the transaction refuse before they reach the
// framework. No framework is bound in this program: its function table is
// empty, so any framework call these refusals made would crash the test.
#include <gtest/gtest.h>
#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "cfu/transaction.h"
#include "cfu/versions.h"
#include "driver/firmware_versions.h"
#include "hid/link.h"

extern "C" {
// Hidden visibility keeps these two definitions inside this program's own module.
__attribute__((visibility("hidden"))) const WDFFUNC* WdfFunctions = nullptr;
__attribute__((visibility("hidden"))) PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;
}

namespace {

// Fills the whole structure with seed, seed + 1 and so on, wrapping at 256. Two different seeds
// differ at every byte, so even a partial overwrite of one pattern by the other shows.
FIRMWARE_VERSIONS patterned_versions(std::uint8_t seed) {
    FIRMWARE_VERSIONS versions;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&versions);
    for (std::size_t i = 0; i < sizeof(versions); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    return versions;
}

bool same(const FIRMWARE_VERSIONS& a, const FIRMWARE_VERSIONS& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Only the length of the version report varies; the offer and content reports keep fixed, ordinary
// entries, so a refusal can be put down to that one length.
HID_REPORT_MAP map_with_version_length(USHORT length) {
    HID_REPORT_MAP map;
    std::memset(&map, 0, sizeof(map));
    map.Slots[CfuVersionReport] = {0x20, 0x62, length, HidP_Feature};
    map.Slots[CfuOfferReport] = {0x25, 0x8E, 17, HidP_Output};
    map.Slots[CfuContentReport] = {0x26, 0x61, 61, HidP_Output};
    return map;
}

TEST(VersionQuery, AReportThatDoesNotFitItsBufferIsRefusedAndChangesNothing) {
    HID_TRANSPORT transport;
    std::memset(&transport, 0, sizeof(transport));
    CFU_LINK link;
    std::memset(&link, 0, sizeof(link));
    link.Transport = &transport;
    link.FirmwareVersions = patterned_versions(0x10);

    const FIRMWARE_VERSIONS held = patterned_versions(0x40);
    SHARED_FIRMWARE_VERSIONS context{};
    // The shared copy gets another pattern than the link's own copy, so the checks below can tell
    // which of the two a query changed.
    WriteSharedFirmwareVersions(&context, &held);

    // Two lengths above what is accepted, one of them the largest a USHORT can hold, and zero
    // below it.
    for (USHORT length : {USHORT{81}, USHORT{0xFFFF}, USHORT{0}}) {
        SCOPED_TRACE(length);
        // The link has a transport here, so the invalid-parameter result comes from the length and
        // not from a missing transport.
        EXPECT_EQ(QueryFirmwareVersions(&link, map_with_version_length(length), &context),
                  STATUS_INVALID_PARAMETER);
        FIRMWARE_VERSIONS read;
        ReadSharedFirmwareVersions(&context, &read);
        EXPECT_TRUE(same(read, held));
        EXPECT_TRUE(same(link.FirmwareVersions, patterned_versions(0x10)));
    }

    // With no transport the result code is a different one, even though the length is now an
    // ordinary 61.
    link.Transport = nullptr;
    EXPECT_EQ(QueryFirmwareVersions(&link, map_with_version_length(61), &context),
              STATUS_UNSUCCESSFUL);
}

TEST(Transaction, NothingIsSentWithoutTransportDeviceOrAKnownCommand) {
    HID_TRANSPORT transport;
    std::memset(&transport, 0, sizeof(transport));
    CFU_LINK link;
    std::memset(&link, 0, sizeof(link));
    const HID_REPORT_MAP map = map_with_version_length(61);

    // Without a transport, or with one but no device.
    EXPECT_EQ(RunUpdateTransaction(&link, map), STATUS_UNSUCCESSFUL);
    link.Transport = &transport;
    EXPECT_EQ(RunUpdateTransaction(&link, map), STATUS_UNSUCCESSFUL);

    UCHAR response[OFFER_RESPONSE_SIZE];
    // One fill serves all the calls below: the loop at the end finds any byte that any of them
    // stored in the response.
    std::memset(response, 0x77, sizeof(response));
    // Tries the codes 3, 87, 171 and 255. The counter is an int because a UCHAR would wrap from
    // 255 to 83 and the loop would never end.
    for (int code = 3; code <= 255; code += 84) {
        EXPECT_EQ(SendOfferCommand(&link, static_cast<UCHAR>(code), &map, response),
                  STATUS_UNSUCCESSFUL);
    }
    link.Transport = nullptr;
    const UCHAR offer[OFFER_COMMAND_SIZE] = {};
    EXPECT_EQ(ExchangeOffer(&link, &map, offer, sizeof(offer), response), STATUS_UNSUCCESSFUL);
    for (UCHAR byte : response) {
        EXPECT_EQ(byte, 0x77) << "the response buffer is not touched";
    }
    // The payload is neither null nor empty, so the refusal has to come from the missing
    // transport.
    const UCHAR payload[] = {0, 0, 0, 0, 1, 0xAB};
    EXPECT_EQ(StreamPayload(&link, &map, payload, sizeof(payload)), STATUS_UNSUCCESSFUL);
}

} // namespace
