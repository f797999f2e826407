// The handles a framework host gives the driver: each names one slot of a
// table that only grows, so a handle is checked and its object found without
// any lock over the whole table. Private to platform/wdf.
//
// A handle's value carries the table it came from, the range of the table it
// was issued from and its slot there. Each device's objects come from a range
// of their own (the driver's from range 0), so that one device's issues,
// deletions and look-ups never write a cache line another device writes;
// devices past the number of ranges share them. Slots are never reused, so a stale handle always
// finds its own slot again, now holding what the deleted object left (a tombstone of 16 bytes, with
// words of its own only for the rare object whose fields do not tell it). A value that names no
// slot of this table, or a slot not yet filled, was never handed out.
//
// Locking: each slot is read and written under one of its range's few
// striped locks, leaves that nothing else is taken under; growing takes the
// range's own lock, once per chunk. Reads share a stripe's lock: some slots
// (the driver's) are read by every thread all the time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace hidcfu::wdf {

enum class ObjectKind : std::uint8_t { driver, device, queue, request, io_target, memory, key };
const char* object_kind_name(ObjectKind kind);

struct FxObject;

// What a deleted object leaves behind, as a finding names it.
struct Tombstone {
    ObjectKind kind = ObjectKind::request;
    bool completed_request = false;
    std::uint32_t memory_bytes = 0;
    std::uint64_t serial = 0;
    const char* context_name = nullptr;
    // Words of its own where the fields do not tell it (a key's path, a
    // request sent and forgotten); empty for most.
    std::optional<std::string> words;
};

class HandleTable {
public:
    HandleTable();
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    static constexpr std::size_t kRanges = 64;
    // The range a device's objects are issued from.
    static std::uint32_t range_of_device(std::uint64_t device_id) {
        return static_cast<std::uint32_t>(1 + (device_id - 1) % (kRanges - 1));
    }
    // The range a handle of any table names; only the low bits of the
    // value are read, so it is safe on a value never handed out.
    static std::uint32_t range_of(std::uintptr_t handle);

    // Gives the object its handle, from `range`, and its serial (the order it
    // was issued in its range); it can be found from now on.
    void issue(const std::shared_ptr<FxObject>& object, std::uint32_t range);

    enum class State { never_issued, live, deleted };
    struct Lookup {
        State state = State::never_issued;
        std::shared_ptr<FxObject> object; // when live
        Tombstone tombstone;              // when deleted
    };
    Lookup look_up(std::uintptr_t handle) const;
    // The live object behind a handle, or null.
    std::shared_ptr<FxObject> live(std::uintptr_t handle) const;

    // The object leaves its slot and the tombstone takes its place; false when
    // it had already gone.
    bool retire(std::uintptr_t handle, Tombstone tombstone);

    std::size_t live_count() const;
    // Every object still alive, range by range, each in the order issued.
    std::vector<std::shared_ptr<FxObject>> live_objects() const;

private:
    // 16 bytes: the live object, or once it is gone, its tombstone's fields.
    struct Slot {
        FxObject* object;
        std::uint32_t memory_bytes;
        std::uint16_t context_name; // 1-based in context_names_; 0 for none
        std::uint8_t kind;
        std::uint8_t flags;
    };
    static_assert(sizeof(Slot) == 16, "a tombstone costs 16 bytes");
    static_assert(std::is_trivial_v<Slot>, "chunks are zeroed memory");
    static constexpr unsigned kFirstChunkBits = 8;
    static constexpr unsigned kChunks = 20; // 2^28 slots a range
    static constexpr std::size_t kStripes = 8;
    struct alignas(64) Stripe {
        std::shared_mutex mutex;
    };
    // One range's slots, counters and locks, written only by its own
    // device's threads; its chunk pointers, read on every look-up, sit
    // apart from the counters that every issue and deletion writes.
    struct alignas(64) Range {
        std::array<std::atomic<Slot*>, kChunks> chunks{};
        alignas(64) std::atomic<std::uint64_t> next_index{0};
        std::atomic<std::size_t> live_count{0};
        std::array<Stripe, kStripes> stripes;
        std::mutex grow_mutex;

        Slot* slot_at(std::uint64_t index) const; // null when its chunk is not there
        std::shared_mutex& stripe_of(std::uint64_t index) {
            return stripes[index % kStripes].mutex;
        }
    };
    struct Place {
        Range* range;
        std::uint64_t index;
    };

    std::optional<Place> place_of(std::uintptr_t handle) const;
    std::uint16_t intern_context_name(const char* name);
    const char* context_name(std::uint16_t id) const;

    const std::uint64_t tag_;
    mutable std::array<Range, kRanges> ranges_;
    // Guarded by names_mutex_: the few context types objects are created with,
    // and the words of the few tombstones that keep their own.
    mutable std::mutex names_mutex_;
    std::vector<const char*> context_names_;
    std::unordered_map<std::uintptr_t, std::string> words_; // by handle
};

} // namespace hidcfu::wdf
