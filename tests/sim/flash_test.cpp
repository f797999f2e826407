// A component's flash as writes at any address build it, and what a payload
// file says that flash must hold. Expected runs are written out by hand from
// the addresses and bytes of each case.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "formats/payload_records.h"
#include "sim/flash.h"
#include "sim/payload_flash.h"

namespace hidcfu::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One call to FlashImage::write. A case lists these in call order, and that order counts: where
// two of them overlap, the bytes of the later one stay.
struct Write {
    std::uint32_t address;
    Bytes data;
};

// The expected `runs` are the whole content of the image in rising address order, whatever order
// the writes came in.
struct ImageCase {
    const char* what;
    std::vector<Write> writes;
    std::vector<FlashRun> runs;
};

// Two runs touch when one ends exactly where the next begins. Two bytes at 0x100 end at 0x102, so
// a write at 0x102 joins them; one byte at 0x100 ends at 0x101, so a write at 0x102 leaves a hole
// and a second run.
TEST(FlashImage, WritesLandAtTheirAddressesAndTouchingRunsAreOne) {
    const ImageCase cases[] = {
        {"one write", {{0x100, {1, 2, 3}}}, {{0x100, {1, 2, 3}}}},
        {"a write that continues the last is one run",
         {{0x100, {1, 2}}, {0x102, {3}}},
         {{0x100, {1, 2, 3}}}},
        {"a gap keeps two runs", {{0x100, {1}}, {0x102, {3}}}, {{0x100, {1}}, {0x102, {3}}}},
        {"a write below, touching, joins in front",
         {{0x102, {3}}, {0x101, {2}}},
         {{0x101, {2, 3}}}},
        {"an overlap takes the later bytes",
         {{0x100, {1, 2, 3}}, {0x101, {9}}},
         {{0x100, {1, 9, 3}}}},
        {"a write that bridges two runs makes one",
         {{0x100, {1}}, {0x104, {5}}, {0x101, {2, 3, 4}}},
         {{0x100, {1, 2, 3, 4, 5}}}},
        {"a write over several runs and past them",
         {{0x100, {1}}, {0x102, {3}}, {0x0FF, {7, 7, 7, 7, 7}}},
         {{0x0FF, {7, 7, 7, 7, 7}}}},
        {"runs stay in address order",
         {{0x300, {3}}, {0x100, {1}}, {0x200, {2}}},
         {{0x100, {1}}, {0x200, {2}}, {0x300, {3}}}},
        {"the top of the address space", {{0xFFFFFFFEu, {1, 2}}}, {{0xFFFFFFFEu, {1, 2}}}},
        {"an empty write changes nothing", {{0x100, {1}}, {0x200, {}}}, {{0x100, {1}}}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image for each case, so that no run from an earlier case can join or overlap this
        // one's.
        FlashImage image;
        for (const Write& w : c.writes) {
            image.write(w.address, w.data);
        }
        // Comparing the whole list checks the split into runs as well as the bytes: two touching
        // runs left unjoined would fail here.
        EXPECT_EQ(image.runs(), c.runs);
    }
}

TEST(FlashImage, DumpShowsUnwrittenBytesAsErasedFlash) {
    FlashImage image;
    image.write(0x10, {{1, 2}});
    image.write(0x14, {{5}});
    // The size counts written bytes, 2 + 1, and not the five addresses that the dump spans.
    EXPECT_EQ(image.size(), 3u);
    EXPECT_EQ(image.start_address(), 0x10u);
    // The end is one past the last written byte: 0x14 + 1.
    EXPECT_EQ(image.end_address(), 0x15u);
    EXPECT_EQ(image.dump(), (Bytes{1, 2, 0xFF, 0xFF, 5}));
}

// The reproducer of a payload with a gap: two 16-byte records at 0x8000
// and 0x9000 hold their bytes there, not one after the other.
TEST(PayloadFlash, EachCountedRecordAtItsOwnAddress) {
    // The fills differ in their high digit and count up in the low one, so a wrong byte in a
    // failure shows which record it came from and at what offset.
    Bytes a(16), b(16);
    for (std::size_t i = 0; i < 16; ++i) {
        a[i] = static_cast<std::uint8_t>(0xA0 + i);
        b[i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    struct Case {
        const char* what;
        std::vector<formats::PayloadRecord> records;
        Bytes tail;
        std::vector<FlashRun> runs;
        // The two totals describe the records read, not the flash they leave. An overlap counts
        // twice: 16 bytes and then 2 over them give 18, though the run stays 16 bytes long.
        std::uint32_t records_counted;
        std::uint64_t data_bytes;
    };
    const Case cases[] = {
        {"a gap", {{0x8000, a}, {0x9000, b}}, {}, {{0x8000, a}, {0x9000, b}}, 2, 32},
        {"records that continue each other",
         {{0x8000, a}, {0x8010, b}},
         {},
         {{0x8000,
           [&] {
               Bytes both = a;
               both.insert(both.end(), b.begin(), b.end());
               return both;
           }()}},
         2,
         32},
        {"an overlap: the later record's bytes",
         {{0x8000, a}, {0x8008, {1, 2}}},
         {},
         {{0x8000,
           [&] {
               // The second record starts 0x8008 - 0x8000 = 8 bytes into the first, so its two
               // bytes replace those at offsets 8 and 9.
               Bytes mixed = a;
               mixed[8] = 1;
               mixed[9] = 2;
               return mixed;
           }()}},
         2,
         18},
        {"an overlap past the run's end: the run grows by the rest",
         {{0x8000, a}, {0x8008, b}},
         {},
         {{0x8000,
           [&] {
               // Eight bytes of the first record survive below 0x8008 and all 16 of the second
               // follow, a run of 24 bytes from 32 bytes of data.
               Bytes grown(a.begin(), a.begin() + 8);
               grown.insert(grown.end(), b.begin(), b.end());
               return grown;
           }()}},
         2,
         32},
        {"a record of no data holds nothing",
         {{0x8000, {}}, {0x9000, b}},
         {},
         {{0x9000, b}},
         2,
         16},
        {"a falling address ends the records",
         {{0x9000, b}, {0x8000, a}},
         {},
         {{0x9000, b}},
         1,
         16},
        {"a cut record ends them",
         {{0x8000, a}},
         {0x00, 0x90, 0x00, 0x00, 16, 1, 2},
         {{0x8000, a}},
         1,
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = formats::encode_payload(c.records);
        // The tail goes in raw behind the encoded records, which is how a case ends in a broken
        // one: address 0x9000, low byte first, and a length of 16 with two bytes after it.
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        const PayloadFlash flash = payload_flash(file);
        EXPECT_EQ(flash.image.runs(), c.runs);
        EXPECT_EQ(flash.records, c.records_counted);
        EXPECT_EQ(flash.data_bytes, c.data_bytes);
        // Counting alone must stop at the same record as building the image does, so both are held
        // to the same two numbers.
        const PayloadCount count = count_payload(file);
        EXPECT_EQ(count.records, c.records_counted);
        EXPECT_EQ(count.data_bytes, c.data_bytes);
    }
}

} // namespace
} // namespace hidcfu::sim
