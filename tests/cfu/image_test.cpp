// Image sources: the bounded reader, opening an image from the directory or
// the loaded package, the three slots, and the package load from the
// directory, over real files in a scratch directory.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cfu/image.h"
#include "cfu/package.h"
#include "cfu_test_support.h"
#include "driver/device_context.h"
#include "package_builder.h"
#include "platform/etw/session.h"
#include "platform/scratch_directory.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"
#include "platform/win32/heap.h"
#include "trace/trace.h"

namespace hidcfu::cfu::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVendor = 0x1209;
constexpr std::uint16_t kProduct = 0x0005;

// ------------------------------------------------------------------ reader

class ImageReader : public DriverHeapTest {};

TEST_F(ImageReader, ReadsStayInsideTheImageAndNeverWrap) {
    const Bytes image = patterned_bytes(10, 0x40);
    // The fields are, in order, the device context, the buffer, its size, the position and the
    // borrowed flag. An image in memory needs no context.
    IMAGE_READER reader = {nullptr, nullptr, 0, 0, 0};
    OpenImageFromMemory(&reader, image.data(), static_cast<ULONG>(image.size()));

    UCHAR out[16] = {};
    EXPECT_EQ(ReadImageBytes(&reader, out, 4), STATUS_SUCCESS);
    EXPECT_EQ(reader.Position, 4u);
    // Six bytes remain at position 4, so 7 is the smallest read that must fail. A failed read
    // leaves the position where it was, and the read of 6 further down depends on that.
    EXPECT_EQ(ReadImageBytes(&reader, out, 7), STATUS_UNSUCCESSFUL) << "one byte past the end";
    EXPECT_EQ(reader.Position, 4u);
    // 4 + (2^32 - 2) wraps to 2 in 32 bits, which would pass a narrow test.
    EXPECT_EQ(ReadImageBytes(&reader, out, 0xFFFFFFFEu), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reader.Position, 4u);
    EXPECT_EQ(ReadImageBytes(&reader, out, 6), STATUS_SUCCESS) << "exactly to the end";
    EXPECT_TRUE(std::equal(out, out + 6, image.begin() + 4));
    EXPECT_EQ(reader.Position, 10u);

    SeekImage(&reader, 3);
    EXPECT_EQ(reader.Position, 3u);
    SeekImage(&reader, 11);
    EXPECT_EQ(reader.Position, 10u) << "a seek past the end stops at the end";
    // Reading no bytes at the very end succeeds, since position 10 plus 0 does not pass size 10.
    // The same call fails once the image is closed.
    EXPECT_EQ(ReadImageBytes(&reader, out, 0), STATUS_SUCCESS);
    EXPECT_EQ(ReadImageBytes(&reader, out, 1), STATUS_UNSUCCESSFUL);
    SeekImage(&reader, 0xFFFFFFFFu);
    EXPECT_EQ(reader.Position, 10u);

    // Closing a borrowed image frees nothing (the heap books would see it).
    CloseImage(&reader);
    EXPECT_EQ(reader.Buffer, nullptr);
    EXPECT_EQ(reader.Size, 0u);
    EXPECT_EQ(reader.Borrowed, 0u);
    EXPECT_EQ(ReadImageBytes(&reader, out, 0), STATUS_UNSUCCESSFUL) << "no buffer, no image";
}

// ------------------------------------------------------------------ files

// A scratch image directory and a zeroed device context pointing at it.
class ImageFiles : public DriverHeapTest {
protected:
    // The context is zeroed before the directory and the ids go in, so its buffers, sizes and
    // package list start out null or zero.
    void SetUp() override {
        DriverHeapTest::SetUp();
        platform::reset_clock(platform::ClockMode::virtual_time);
        scratch_.emplace("hidcfu-cfu");
        dir_ = scratch_->path();
        std::memset(&context_, 0, sizeof(context_));
        set_directory(dir_.u16string());
        context_.VendorId = kVendor;
        context_.ProductId = kProduct;
    }
    // Everything the context owns is released before the base fixture tears down, and the scratch
    // directory is removed only once the slots and package are gone.
    void TearDown() override {
        free_slots();
        // This also runs for tests that held no package, when the list pointer is null.
        FreePackageItems(context_.PackageItems);
        context_.PackageItems = nullptr;
        scratch_.reset();
        DriverHeapTest::TearDown();
    }

    void set_directory(const std::u16string& directory) {
        // Strictly less, because one character must stay free for the terminator. A failed ASSERT
        // leaves only this helper, not the test that called it.
        ASSERT_LT(directory.size(), static_cast<std::size_t>(IMAGE_DIRECTORY_CCH));
        // Clearing the whole array both supplies the terminator and removes the tail of a longer
        // directory set earlier.
        std::memset(context_.ImageDirectory, 0, sizeof(context_.ImageDirectory));
        std::copy(directory.begin(), directory.end(), context_.ImageDirectory);
    }

    void write(const std::string& name, const Bytes& bytes) {
        // The stream closes when the helper returns, so the bytes are in the file before a test
        // opens it. Empty input still creates a file, of size zero.
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // A package set for this device, held as the loaded list in the context.
    void hold_package(const std::vector<BuiltItem>& items) {
        // Call this at most once per test unless the list is freed in between: the load overwrites
        // the pointer in the context, and the earlier list would be lost.
        PackageBuilder b;
        // The range 0 to 0 covers the device id 0 that is passed to the check below, so set 0 is
        // chosen.
        b.devices = {{0, 0, 0}};
        b.sets = {BuiltSet{items}};
        // These bytes are gone when the helper returns, so the list kept in the context has to be
        // a copy of its own.
        const Bytes file = b.build();
        ASSERT_EQ(CheckImagePackage(file.data(), static_cast<ULONG>(file.size()), 0,
                                    &context_.PackageItems, nullptr),
                  STATUS_SUCCESS);
    }

    HANDLE open_for_writing(const std::string& name) {
        const std::u16string path = (dir_ / name).u16string();
        // A share mode of 0 makes other opens of the file fail while this handle is open.
        // OPEN_EXISTING means the file must have been written first, and the caller closes the
        // handle.
        return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // The context is set, because OpenImage takes both the directory and the package list from it.
    IMAGE_READER empty_reader() { return IMAGE_READER{&context_, nullptr, 0, 0, 0}; }

    static Bytes contents(const IMAGE_READER& reader) {
        // No buffer and an open image of no bytes both give an empty result, so a test that must
        // tell them apart looks at Buffer itself.
        return reader.Buffer == nullptr ? Bytes{}
                                        : Bytes(reader.Buffer, reader.Buffer + reader.Size);
    }

    // Pointers and sizes are reset after the free, so a second call, or a later load into the same
    // slot, finds an empty slot and frees nothing twice.
    void free_slots() {
        for (int i = 0; i < IMAGE_SLOT_COUNT; ++i) {
            hidcfu_driver_free(context_.OfferBuffers[i]);
            hidcfu_driver_free(context_.PayloadBuffers[i]);
            context_.OfferBuffers[i] = nullptr;
            context_.PayloadBuffers[i] = nullptr;
            context_.OfferSizes[i] = 0;
            context_.PayloadSizes[i] = 0;
        }
    }

    std::uint64_t calls(const char* site) const {
        const auto reached = platform::faults::reached();
        const auto it = reached.find(site);
        // A site that was never called has no entry in the map, which counts as 0 calls.
        return it == reached.end() ? 0 : it->second;
    }

    // Optional, so that the directory is created in SetUp and removed in TearDown, rather than
    // living as long as the fixture object.
    std::optional<ScratchDirectory> scratch_;
    fs::path dir_;
    DEVICE_CONTEXT context_;
};

TEST_F(ImageFiles, ADirectoryFileIsReadWholeIntoAnOwnedBuffer) {
    const Bytes image = patterned_bytes(300, 0x11);
    write("offer0.dat", image);
    write("empty.dat", {});
    // The package item has the same name but 8 other bytes, so the contents show which source was
    // read.
    hold_package({{u"offer0", patterned_bytes(8, 0x99), {}}});

    IMAGE_READER reader = empty_reader();
    ASSERT_EQ(OpenImage(&reader, u"offer0.dat"), STATUS_SUCCESS);
    EXPECT_EQ(contents(reader), image) << "the directory file wins over the package item";
    EXPECT_EQ(reader.Borrowed, 0u);
    EXPECT_EQ(reader.Position, 0u);
    EXPECT_EQ(driver_blocks(), 2u); // the package list and this image
    CloseImage(&reader);
    EXPECT_EQ(driver_blocks(), 1u);

    ASSERT_EQ(OpenImage(&reader, u"empty.dat"), STATUS_SUCCESS);
    EXPECT_NE(reader.Buffer, nullptr) << "an open image of no bytes still has its buffer";
    EXPECT_EQ(reader.Size, 0u);
    CloseImage(&reader);
}

TEST_F(ImageFiles, AFileThatDoesNotOpenIsLentFromThePackage) {
    const Bytes item = patterned_bytes(20, 0x22);
    hold_package({{u"payload1", item, {}}});
    // The file exists with bytes of its own, so getting the item's 20 bytes proves that the
    // package was used.
    write("payload1.dat", patterned_bytes(5, 0x01));
    HANDLE writer = open_for_writing("payload1.dat");
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);

    // The item is stored as "payload1"; the second name shows that the package lookup ignores
    // case.
    for (const char16_t* name : {u"payload1.dat", u"PAYLOAD1.DAT"}) {
        IMAGE_READER reader = empty_reader();
        ASSERT_EQ(OpenImage(&reader, name), STATUS_SUCCESS)
            << "a file held open for writing counts as missing";
        EXPECT_EQ(contents(reader), item);
        EXPECT_EQ(reader.Borrowed, 1u);
        EXPECT_GE(reader.Buffer, context_.PackageItems) << "lent from inside the package";
        EXPECT_EQ(driver_blocks(), 1u) << "nothing copied";
        CloseImage(&reader);
        EXPECT_EQ(driver_blocks(), 1u) << "a lent image is never freed by its reader";
    }
    CloseHandle(writer);

    IMAGE_READER reader = empty_reader();
    EXPECT_EQ(OpenImage(&reader, u"offer1.dat"), STATUS_UNSUCCESSFUL) << "in neither place";
    EXPECT_EQ(reader.Buffer, nullptr);
    EXPECT_EQ(reader.Borrowed, 0u);
}

// Only a failed open falls back to the package. Each fault here strikes after the open, and the
// package holds a good offer0 that would turn the result into a success if it were consulted.
TEST_F(ImageFiles, AFileThatOpensButFailsIsNotLookedUpInThePackage) {
    write("offer0.dat", patterned_bytes(100, 0x33));
    hold_package({{u"offer0", patterned_bytes(8, 0x99), {}}});
    const char* sites[] = {"GetFileSizeEx", "malloc", "ReadFile"};
    for (const char* site : sites) {
        SCOPED_TRACE(site);
        // The reset drops the fault of the round before and restarts the call counts, so the first
        // call counted is the one made by this OpenImage.
        platform::faults::reset();
        platform::faults::fail_nth(site, 1);
        IMAGE_READER reader = empty_reader();
        EXPECT_EQ(OpenImage(&reader, u"offer0.dat"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reader.Buffer, nullptr);
        EXPECT_EQ(reader.Size, 0u);
        EXPECT_EQ(reader.Borrowed, 0u);
        EXPECT_EQ(driver_blocks(), 1u) << "the partial buffer is freed";
    }
}

TEST_F(ImageFiles, ImagesOfFourGibibytesAndPathsThatDoNotFitAreRefusedUnallocated) {
    // Sparse: costs no disk.
    write("offer0.dat", {});
    // 2^32 bytes is one more than a ULONG can hold. Cut to 32 bits the size would be 0, and the
    // file would pass for an empty image.
    fs::resize_file(dir_ / "offer0.dat", 0x100000000ull);
    IMAGE_READER reader = empty_reader();
    // The counts restart here, so the malloc check below sees only what this open asks for.
    platform::faults::reset();
    EXPECT_EQ(OpenImage(&reader, u"offer0.dat"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reader.Buffer, nullptr);
    EXPECT_EQ(calls("malloc"), 0u);

    // 250 + 1 + 10 characters leave no room for the terminator in 256.
    hold_package({{u"offer0", patterned_bytes(8, 0x99), {}}});
    set_directory(std::u16string(250, u'd'));
    platform::faults::reset();
    EXPECT_EQ(OpenImage(&reader, u"offer0.dat"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(calls("CreateFileW"), 0u) << "a cut path names no file of ours";
    EXPECT_EQ(reader.Buffer, nullptr);

    // Without a name the reader is not touched at all.
    IMAGE_READER untouched = {&context_, reinterpret_cast<PUCHAR>(8), 3, 2, 1};
    // The address 8 is no real buffer and is only compared, so reading or freeing it would crash.
    // The unchanged fields show that the name is checked before the reader is reset.
    EXPECT_EQ(OpenImage(&untouched, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(untouched.Buffer, reinterpret_cast<PUCHAR>(8));
    EXPECT_EQ(untouched.Size, 3u);
    EXPECT_EQ(untouched.Position, 2u);
}

// ------------------------------------------------------------------ slots

struct Traced {
    std::uint16_t number;
    // The slot is taken from the first four bytes of the event's data.
    std::uint32_t slot;
    // Lets whole vectors of events be compared, and so checks their order and number as well as
    // their contents.
    bool operator==(const Traced&) const = default;
};

class ImageSlots : public ImageFiles {
protected:
    void SetUp() override {
        ImageFiles::SetUp();
        // Registrations from an earlier test are dropped before the provider registers again, and
        // the session is enabled after that.
        etw::forget_registrations();
        RegisterTraceProvider();
        session_.enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    }
    void TearDown() override {
        session_.disable(DRIVER_TRACE_CONTROL_GUID);
        etw::forget_registrations();
        ImageFiles::TearDown();
    }

    std::vector<Traced> traced() const {
        std::vector<Traced> list;
        for (const auto& event : session_.events()) {
            const Bytes data = event.data();
            // An event with fewer than four bytes of data gets 0xFFFFFFFF, which is no slot
            // number, so it fails the comparison instead of reading past the data.
            list.push_back({event.number, data.size() >= 4 ? read_le32(data, 0) : 0xFFFFFFFFu});
        }
        return list;
    }

    void expect_slot(int n, const Bytes& offer, const Bytes& payload) {
        SCOPED_TRACE(::testing::Message() << "slot " << n);
        // These are ASSERTs because the vectors below are built from the pointers. They also
        // require a buffer for an empty image: a loaded slot has two non-null buffers even when
        // both sizes are 0.
        ASSERT_NE(context_.OfferBuffers[n], nullptr);
        ASSERT_NE(context_.PayloadBuffers[n], nullptr);
        EXPECT_EQ(
            Bytes(context_.OfferBuffers[n], context_.OfferBuffers[n] + context_.OfferSizes[n]),
            offer);
        EXPECT_EQ(Bytes(context_.PayloadBuffers[n],
                        context_.PayloadBuffers[n] + context_.PayloadSizes[n]),
                  payload);
    }

    // A slot is empty only when both pointers are null and both sizes are 0; an offer left without
    // its payload fails here.
    void expect_empty(int n) {
        SCOPED_TRACE(::testing::Message() << "slot " << n);
        EXPECT_EQ(context_.OfferBuffers[n], nullptr);
        EXPECT_EQ(context_.PayloadBuffers[n], nullptr);
        EXPECT_EQ(context_.OfferSizes[n], 0u);
        EXPECT_EQ(context_.PayloadSizes[n], 0u);
    }

    etw::Session session_;
};

// Slot 0 has both files in the directory, slot 1 has an offer without a payload, and slot 2 exists
// only in the package.
TEST_F(ImageSlots, SlotsLoadFromBothSourcesAndNeverByHalf) {
    const Bytes offer0 = patterned_bytes(16, 0x01), payload0 = patterned_bytes(70, 0x02);
    const Bytes offer1 = patterned_bytes(16, 0x11);
    const Bytes offer2 = patterned_bytes(64, 0x21), payload2 = patterned_bytes(33, 0x22);
    write("offer0.dat", offer0);
    write("payload0.dat", payload0);
    write("offer1.dat", offer1);
    hold_package({{u"offer2", offer2, {}}, {u"payload2", payload2, {}}});

    // One loaded slot is enough for success, so the failure of slot 1 shows only in its events.
    EXPECT_EQ(LoadImageSlots(&context_), STATUS_SUCCESS);
    expect_slot(0, offer0, payload0);
    expect_empty(1);
    expect_slot(2, offer2, payload2);
    // The slot holds its own copy, not the package's bytes.
    EXPECT_TRUE(context_.OfferBuffers[2] < context_.PackageItems ||
                context_.OfferBuffers[2] > context_.PackageItems + 200);
    // Slot 1 leaves two events: the first names the image that failed, the second says that the
    // slot as a whole was not loaded.
    EXPECT_EQ(traced(),
              (std::vector<Traced>{{TRACE_PAYLOAD_NOT_OPENED, 1}, {TRACE_SLOT_NOT_LOADED, 1}}));
    EXPECT_EQ(driver_blocks(), 1u + 4u) << "the package and two slots, nothing of readers";

    // A reload replaces the slots and leaks nothing.
    EXPECT_EQ(LoadImageSlot(&context_, 0), STATUS_SUCCESS);
    // Slot 0 got two new buffers, so an unchanged count of 5 means that its two old ones were
    // freed.
    EXPECT_EQ(driver_blocks(), 1u + 4u);
}

TEST_F(ImageSlots, NoSlotLoadsAndEmptyImagesCount) {
    EXPECT_EQ(LoadImageSlots(&context_), STATUS_UNSUCCESSFUL);
    // Each slot stops at its offer: the payload is not reported, and the loop still goes on to the
    // next slot.
    EXPECT_EQ(traced(), (std::vector<Traced>{{TRACE_OFFER_NOT_OPENED, 0},
                                             {TRACE_SLOT_NOT_LOADED, 0},
                                             {TRACE_OFFER_NOT_OPENED, 1},
                                             {TRACE_SLOT_NOT_LOADED, 1},
                                             {TRACE_OFFER_NOT_OPENED, 2},
                                             {TRACE_SLOT_NOT_LOADED, 2}}));

    write("offer2.dat", {});
    write("payload2.dat", {});
    EXPECT_EQ(LoadImageSlots(&context_), STATUS_SUCCESS) << "only slot 2, and empty, loads";
    // Empty vectors here mean buffers that exist with size 0, which is not the same as an empty
    // slot.
    expect_slot(2, {}, {});
}

TEST_F(ImageSlots, EachFailedStepEmptiesTheSlotWithItsEvent) {
    write("offer0.dat", patterned_bytes(16, 0x01));
    write("payload0.dat", patterned_bytes(20, 0x02));
    // Heap blocks in order: offer file, offer copy, payload file, payload copy.
    const struct {
        const char* site;
        // Counted from the reset before each case. One slot load opens two files, so CreateFileW
        // number 1 is the offer and number 2 the payload.
        std::uint64_t nth;
        std::uint16_t event;
    } cases[] = {
        {"CreateFileW", 1, TRACE_OFFER_NOT_OPENED},   {"malloc", 2, TRACE_OFFER_NO_MEMORY},
        {"CreateFileW", 2, TRACE_PAYLOAD_NOT_OPENED}, {"ReadFile", 2, TRACE_PAYLOAD_NOT_OPENED},
        {"malloc", 4, TRACE_PAYLOAD_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.site << " #" << c.nth);
        // The session keeps the events of all earlier cases, so each case is measured against the
        // count before it.
        const std::size_t before = session_.event_count();
        platform::faults::reset();
        platform::faults::fail_nth(c.site, c.nth);
        EXPECT_FALSE(NT_SUCCESS(LoadImageSlot(&context_, 0)));
        expect_empty(0);
        const auto events = traced();
        // Loading a single slot leaves exactly one event, for the step that failed. The "slot not
        // loaded" event appears only when all slots are loaded together.
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back(), (Traced{c.event, 0}));
        // No package is held in this test, so 0 means that the offer copy is released too when a
        // payload step fails after it.
        EXPECT_EQ(driver_blocks(), 0u);
    }
    // Clearing the last fault leaves the slot number as the only reason for the failure.
    platform::faults::reset();
    EXPECT_EQ(LoadImageSlot(&context_, 3), STATUS_INVALID_PARAMETER) << "there are three slots";
}

// ------------------------------------------------------------------ package file

TEST_F(ImageFiles, ThePackageLoadKeepsOnlyTheSetForThisDevice) {
    // The vendor id fills the upper 16 bits and the product id the lower, which gives 0x12090005.
    const std::uint32_t device = (std::uint32_t{kVendor} << 16) | kProduct;
    PackageBuilder b;
    // The first range starts one above this device and must be passed over; the second covers
    // exactly this device and names set 1, whose item is filled from 0xB0.
    b.devices = {{device + 1, 0xFFFFFFFFu, 0}, {device, device, 1}};
    b.sets = {BuiltSet{{{u"offer0", patterned_bytes(16, 0xA0), {}}}},
              BuiltSet{{{u"offer0", patterned_bytes(16, 0xB0), {}}}}};
    write("ZKCFUDAT.DAT", b.build());

    // A null context has to be accepted without a crash.
    LoadImagePackage(nullptr);
    LoadImagePackage(&context_);
    ASSERT_NE(context_.PackageItems, nullptr);
    EXPECT_EQ(driver_blocks(), 1u) << "the file's copy and the device table are freed";
    const UCHAR* data = nullptr;
    ULONG length = 0;
    // The data pointer points into the list and must not be used after the list is freed below.
    ASSERT_TRUE(FindPackageItem(context_.PackageItems, u"offer0.dat", &data, &length));
    EXPECT_EQ(Bytes(data, data + length), patterned_bytes(16, 0xB0));

    // Loaded once: a second load keeps the list and leaks nothing.
    PUCHAR first = context_.PackageItems;
    LoadImagePackage(&context_);
    // The same address shows that the list was kept, not freed and loaded again.
    EXPECT_EQ(context_.PackageItems, first);
    EXPECT_EQ(driver_blocks(), 1u);

    // A device outside every range gets no package.
    FreePackageItems(context_.PackageItems);
    // The pointer has to be cleared as well, because a load does nothing while a list is present.
    context_.PackageItems = nullptr;
    // The id becomes 0x00010005, below the start of both ranges.
    context_.VendorId = 0x0001;
    LoadImagePackage(&context_);
    EXPECT_EQ(context_.PackageItems, nullptr);
    EXPECT_EQ(driver_blocks(), 0u);
}

} // namespace
} // namespace hidcfu::cfu::testing
