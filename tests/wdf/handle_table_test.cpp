// The framework host's handle table: what a handle value names, what a
// deleted object leaves, and both under many threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/wdf/host_impl.h"

namespace hidcfu::wdf {
namespace {

// Makes an object and has the table issue a handle for it. The handle is read back from the object
// itself, and the returned pointer shares ownership with the caller, so the object can still be
// compared after the table lets it go.
std::shared_ptr<FxObject> issued(HandleTable& table, ObjectKind kind, std::uint32_t range = 0) {
    auto object = std::make_shared<FxObject>(kind);
    table.issue(object, range);
    return object;
}

// Issues two handles in range 0, one in range 5 and one from a second table, then tries values
// close to these. A value counts only if this very table handed it out.
TEST(HandleTableTest, OnlyTheValuesItHandedOutNameAnObject) {
    HandleTable table;
    HandleTable other;
    const auto first = issued(table, ObjectKind::memory);
    const auto second = issued(table, ObjectKind::request);
    const auto foreign = issued(other, ObjectKind::memory);
    const auto devices = issued(table, ObjectKind::device, 5);
    ASSERT_NE(first->handle, second->handle);
    EXPECT_EQ(HandleTable::range_of(devices->handle), 5u);
    EXPECT_EQ(devices->serial, 1u) << "each range counts its own objects";
    EXPECT_EQ(table.live(devices->handle), devices);
    EXPECT_EQ(table.live(first->handle), first);
    EXPECT_EQ(table.look_up(second->handle).object, second);

    // Values next to real ones, another table's, one past the last issued
    // slot, and one far beyond every chunk: none was handed out.
    const std::uintptr_t last_step = second->handle - first->handle;
    // Each value is derived from a real handle where possible, so that it differs in one respect
    // only: the offset inside a slot, the range, the slot number or the table.
    const struct {
        const char* name;
        std::uintptr_t value;
    } forged[] = {
        {"null", 0},
        {"inside a live handle's slot", first->handle + 8},
        {"off by one", first->handle + 1},
        {"another table's handle", foreign->handle},
        {"the slot of a live handle in another range", first->handle + (std::uintptr_t{1} << 32)},
        {"past the last slot of another range", devices->handle + last_step},
        {"the next slot, not yet issued", second->handle + last_step},
        {"a slot in a chunk never made", second->handle + (last_step << 24)},
        {"a pointer-like value", 0x7ffd12345670u},
    };
    // The three ways into the table must agree on a forged value: look-up calls it never issued,
    // live finds nothing, and retire refuses and leaves no tombstone.
    for (const auto& value : forged) {
        SCOPED_TRACE(value.name);
        EXPECT_EQ(table.look_up(value.value).state, HandleTable::State::never_issued);
        EXPECT_EQ(table.live(value.value), nullptr);
        EXPECT_FALSE(table.retire(value.value, Tombstone{}));
    }
    // The refused retire calls must not have removed a real object. The foreign one is not
    // counted, as it belongs to the other table.
    EXPECT_EQ(table.live_count(), 3u);
    EXPECT_EQ(table.live_objects(),
              (std::vector<std::shared_ptr<FxObject>>{first, second, devices}));
}

// Retires 300'000 objects one by one, each with a tombstone computed from its index, then
// recomputes the expected fields for a few indexes. A tombstone stored in the wrong slot would
// carry another index's values.
TEST(HandleTableTest, EveryDeletedObjectKeepsItsTombstoneAmongHundredsOfThousands) {
    HandleTable table;
    static const char kContext[] = "DEVICE_CONTEXT";
    constexpr std::size_t kObjects = 300'000;
    std::vector<std::uintptr_t> handles;
    handles.reserve(kObjects);
    for (std::size_t i = 0; i < kObjects; ++i) {
        const auto object = issued(table, i % 2 == 0 ? ObjectKind::memory : ObjectKind::request);
        handles.push_back(object->handle);
        Tombstone tombstone;
        tombstone.kind = object->kind;
        tombstone.completed_request = i % 3 == 0;
        tombstone.memory_bytes = static_cast<std::uint32_t>(i * 7);
        tombstone.context_name = i % 1000 == 0 ? kContext : nullptr;
        // Only six objects get free text: indexes 1, 50'001, 100'001 and so on up to 250'001. The
        // others must come back with no text at all, not with an empty one.
        if (i % 50'000 == 1) {
            tombstone.words = "request " + std::to_string(i) + " (sent and forgotten)";
        }
        ASSERT_TRUE(table.retire(object->handle, std::move(tombstone)));
        // A second deletion finds the object gone.
        ASSERT_FALSE(table.retire(object->handle, Tombstone{}));
    }
    EXPECT_EQ(table.live_count(), 0u);
    EXPECT_TRUE(table.live_objects().empty());
    // The sample takes the first and last objects, the neighbours 255 and 256, and indexes that
    // differ in which optional fields they have: 0 has a context name, 1 and 50'001 have words.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                          std::size_t{50'001}, std::size_t{123'457}, kObjects - 1}) {
        SCOPED_TRACE(i);
        const HandleTable::Lookup found = table.look_up(handles[i]);
        ASSERT_EQ(found.state, HandleTable::State::deleted);
        EXPECT_EQ(found.tombstone.kind, i % 2 == 0 ? ObjectKind::memory : ObjectKind::request);
        EXPECT_EQ(found.tombstone.completed_request, i % 3 == 0);
        EXPECT_EQ(found.tombstone.memory_bytes, i * 7);
        // The test never fills in the serial, so the table must have put it into the tombstone on
        // retiring.
        EXPECT_EQ(found.tombstone.serial, i + 1) << "serials count the table's objects from 1";
        EXPECT_EQ(found.tombstone.context_name, i % 1000 == 0 ? kContext : nullptr);
        if (i % 50'000 == 1) {
            EXPECT_EQ(found.tombstone.words,
                      "request " + std::to_string(i) + " (sent and forgotten)");
        } else {
            EXPECT_FALSE(found.tombstone.words.has_value());
        }
    }
}

// Six threads issue, find and retire 3000 objects each on one table. The handles are looked up
// again after all threads have ended, when each must still lead to the tombstone its own thread
// left.
TEST(HandleTableTest, ThreadsIssueFindAndRetireAtOnce) {
    HandleTable table;
    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    std::vector<std::thread> threads;
    // One list per thread, all made before the threads start, so each thread appends to its own
    // list without a lock.
    std::vector<std::vector<std::uintptr_t>> retired(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Pairs of threads share a range, as a device's threads do.
                const auto object =
                    issued(table, ObjectKind::request, static_cast<std::uint32_t>(t / 2));
                EXPECT_EQ(table.live(object->handle), object);
                Tombstone tombstone;
                tombstone.memory_bytes = static_cast<std::uint32_t>(t);
                EXPECT_TRUE(table.retire(object->handle, tombstone));
                retired[t].push_back(object->handle);
            }
        });
    }
    // The joins must come before the checks below, which read the lists the threads were filling.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(table.live_count(), 0u);
    for (int t = 0; t < kThreads; ++t) {
        for (auto handle : retired[t]) {
            const HandleTable::Lookup found = table.look_up(handle);
            ASSERT_EQ(found.state, HandleTable::State::deleted);
            // The tombstone holds the number of the thread that retired the object, so a mix-up
            // between two threads sharing a range would show here.
            ASSERT_EQ(found.tombstone.memory_bytes, static_cast<std::uint32_t>(t));
        }
    }
}

} // namespace
} // namespace hidcfu::wdf
