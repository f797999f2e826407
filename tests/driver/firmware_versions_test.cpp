// The firmware-version record applications receive, and its publication from
// the worker to the I/O queue's threads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/firmware_versions.h"

namespace {

// The layout is fixed for applications; the header asserts it at compile time
// and this keeps the assertions from being dropped unnoticed.
static_assert(sizeof(FIRMWARE_VERSIONS) == 40);
static_assert(offsetof(FIRMWARE_VERSIONS, ComponentIds) == 1);
static_assert(offsetof(FIRMWARE_VERSIONS, ComponentVersions) == 8);
static_assert(offsetof(FIRMWARE_VERSIONS, ProtocolRevision) == 36);
static_assert(offsetof(FIRMWARE_VERSIONS, Reserved) == 37);

// A record whose every byte says which record it belongs to and where it sits,
// so a mix of two records shows in any single byte.
FIRMWARE_VERSIONS patterned(std::uint8_t tag) {
    FIRMWARE_VERSIONS versions;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&versions);
    for (std::size_t i = 0; i < sizeof(versions); ++i) {
        bytes[i] = static_cast<std::uint8_t>(tag ^ (i * 7));
    }
    return versions;
}

bool same(const FIRMWARE_VERSIONS& a, const FIRMWARE_VERSIONS& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(FirmwareVersionsRecord, BytesSitWhereApplicationsReadThem) {
    FIRMWARE_VERSIONS versions{};
    versions.ComponentCount = 2;
    versions.ComponentIds[0] = 0x21;
    versions.ComponentIds[1] = 0x22;
    versions.ComponentVersions[0] = 0x01020304;
    versions.ComponentVersions[1] = 0xA0B0C0D0;
    versions.ProtocolRevision = 2;

    std::uint8_t expected[40] = {};
    expected[0] = 2;
    expected[1] = 0x21;
    expected[2] = 0x22;
    const std::uint8_t first[] = {0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
    std::memcpy(expected + 8, first, sizeof(first));
    expected[36] = 2;
    EXPECT_EQ(std::memcmp(&versions, expected, sizeof(expected)), 0);
}

TEST(FirmwareVersionsPublication, ReaderGetsWhatWasWrittenAndZeroBefore) {
    SHARED_FIRMWARE_VERSIONS shared{};
    FIRMWARE_VERSIONS read = patterned(0x55);
    ReadSharedFirmwareVersions(&shared, &read);
    EXPECT_TRUE(same(read, FIRMWARE_VERSIONS{}));

    const FIRMWARE_VERSIONS first = patterned(0x11);
    const FIRMWARE_VERSIONS second = patterned(0x22);
    WriteSharedFirmwareVersions(&shared, &first);
    ReadSharedFirmwareVersions(&shared, &read);
    EXPECT_TRUE(same(read, first));
    WriteSharedFirmwareVersions(&shared, &second);
    ReadSharedFirmwareVersions(&shared, &read);
    EXPECT_TRUE(same(read, second));
}

// Many readers while the worker rewrites the record as fast as it can: every
// read is one whole record, never a mix. Run under the tsan preset as well,
// which also proves the publication free of data races.
TEST(FirmwareVersionsPublication, ParallelReadersNeverSeeAMixedRecord) {
    SHARED_FIRMWARE_VERSIONS shared{};
    const FIRMWARE_VERSIONS zero{};
    const FIRMWARE_VERSIONS records[2] = {patterned(0x3C), patterned(0xC3)};
    constexpr int kReaders = 6;
    constexpr int kWrites = 20000;

    std::atomic<bool> writing{true};
    std::atomic<int> started{0};
    std::atomic<long> mixed{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            long local = 0;
            do {
                FIRMWARE_VERSIONS read;
                ReadSharedFirmwareVersions(&shared, &read);
                if (!same(read, zero) && !same(read, records[0]) && !same(read, records[1])) {
                    mixed.fetch_add(1);
                }
                ++local;
            } while (writing.load(std::memory_order_relaxed));
            reads.fetch_add(local);
        });
    }
    while (started.load() < kReaders) {
        std::this_thread::yield();
    }
    for (int i = 0; i < kWrites; ++i) {
        WriteSharedFirmwareVersions(&shared, &records[i % 2]);
    }
    writing.store(false);
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GE(reads.load(), kReaders);
    FIRMWARE_VERSIONS last;
    ReadSharedFirmwareVersions(&shared, &last);
    EXPECT_TRUE(same(last, records[(kWrites - 1) % 2]));
}

} // namespace
