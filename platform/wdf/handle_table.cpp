#include "platform/wdf/handle_table.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "platform/wdf/host_impl.h"
#include "platform/wdf/object_lock.h"

namespace hidcfu::wdf {

namespace {

// A handle's value: the table's tag from bit 38 up, the range in bits 32 to
// 37, the slot's index in its range in bits 4 to 31, the low bits clear. It
// looks like a pointer to the driver but is never dereferenced.
constexpr unsigned kTagShift = 38;
constexpr unsigned kRangeShift = 32;
constexpr unsigned kIndexShift = 4;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << (kRangeShift - kIndexShift)) - 1;
constexpr std::uint64_t kRangeMask = (std::uint64_t{1} << (kTagShift - kRangeShift)) - 1;
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << (64 - kTagShift)) - 1;

// Each table's tag is new, so a handle of one host means nothing to another.
std::atomic<std::uint64_t> g_next_tag{1};

// Slots are read far more often than written, and some (the driver's) by
// every thread all the time: readers share a stripe, and a thread that finds
// it taken spins a moment first (see object_lock.h).
std::shared_lock<std::shared_mutex> read_lock(std::shared_mutex& mutex) {
    std::shared_lock lock(mutex, std::defer_lock);
    take_spinning(lock);
    return lock;
}

std::unique_lock<std::shared_mutex> write_lock(std::shared_mutex& mutex) {
    std::unique_lock lock(mutex, std::defer_lock);
    take_spinning(lock);
    return lock;
}

constexpr std::uint8_t kIssued = 1;
constexpr std::uint8_t kDeleted = 2;
constexpr std::uint8_t kCompletedRequest = 4;
constexpr std::uint8_t kHasWords = 8;

} // namespace

static_assert(HandleTable::kRanges == kRangeMask + 1, "the range bits name every range");

HandleTable::HandleTable() : tag_(g_next_tag.fetch_add(1) & (kTagMask >> 1)) {}

HandleTable::~HandleTable() {
    // An object still alive holds itself through its slot; let it go.
    for (auto& object : live_objects()) {
        object->self.reset();
    }
    for (auto& range : ranges_) {
        for (auto& chunk : range.chunks) {
            std::free(chunk.load(std::memory_order_relaxed));
        }
    }
}

std::uint32_t HandleTable::range_of(std::uintptr_t handle) {
    return static_cast<std::uint32_t>((std::uint64_t{handle} >> kRangeShift) & kRangeMask);
}

std::optional<HandleTable::Place> HandleTable::place_of(std::uintptr_t handle) const {
    const std::uint64_t value = handle;
    if (value >> kTagShift != tag_ || (value & ((1u << kIndexShift) - 1)) != 0) {
        return std::nullopt;
    }
    return Place{&ranges_[range_of(handle)], (value >> kIndexShift) & kIndexMask};
}

// Chunk k holds 2^(k + kFirstChunkBits) slots, so a few chunks cover any
// number of objects and none of them ever moves.
HandleTable::Slot* HandleTable::Range::slot_at(std::uint64_t index) const {
    const std::uint64_t position = index + (std::uint64_t{1} << kFirstChunkBits);
    const unsigned chunk = static_cast<unsigned>(std::bit_width(position)) - 1 - kFirstChunkBits;
    Slot* slots = chunks[chunk].load(std::memory_order_acquire);
    if (slots == nullptr) {
        return nullptr;
    }
    return slots + (position - (std::uint64_t{1} << (chunk + kFirstChunkBits)));
}

void HandleTable::issue(const std::shared_ptr<FxObject>& object, std::uint32_t range_number) {
    Range& range = ranges_[range_number % kRanges];
    const std::uint64_t index = range.next_index.fetch_add(1, std::memory_order_relaxed);
    if (index > kIndexMask) {
        throw std::bad_alloc(); // a range's every slot handed out
    }
    Slot* slot = range.slot_at(index);
    if (slot == nullptr) {
        const std::uint64_t position = index + (std::uint64_t{1} << kFirstChunkBits);
        const unsigned chunk =
            static_cast<unsigned>(std::bit_width(position)) - 1 - kFirstChunkBits;
        std::lock_guard lock(range.grow_mutex);
        if (range.chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
            // Zeroed by the system page by page as slots are first used, so
            // a chunk costs memory only for the slots handed out so far.
            void* slots = std::calloc(std::size_t{1} << (chunk + kFirstChunkBits), sizeof(Slot));
            if (slots == nullptr) {
                throw std::bad_alloc();
            }
            range.chunks[chunk].store(static_cast<Slot*>(slots), std::memory_order_release);
        }
        slot = range.slot_at(index);
    }
    object->handle = static_cast<std::uintptr_t>(
        (tag_ << kTagShift) | (std::uint64_t{range_number % kRanges} << kRangeShift) |
        (index << kIndexShift));
    object->serial = index + 1;
    const auto lock = write_lock(range.stripe_of(index));
    object->self = object;
    slot->object = object.get();
    slot->kind = static_cast<std::uint8_t>(object->kind);
    slot->flags = kIssued;
    range.live_count.fetch_add(1, std::memory_order_relaxed);
}

HandleTable::Lookup HandleTable::look_up(std::uintptr_t handle) const {
    Lookup found;
    const auto place = place_of(handle);
    if (!place) {
        return found;
    }
    const Slot* slot = place->range->slot_at(place->index);
    if (slot == nullptr) {
        return found;
    }
    std::uint8_t flags = 0;
    std::uint16_t name = 0;
    {
        const auto lock = read_lock(place->range->stripe_of(place->index));
        flags = slot->flags;
        if ((flags & kIssued) == 0) {
            return found;
        }
        if ((flags & kDeleted) == 0) {
            found.state = State::live;
            found.object = slot->object->self;
            return found;
        }
        found.state = State::deleted;
        found.tombstone.kind = static_cast<ObjectKind>(slot->kind);
        found.tombstone.completed_request = (flags & kCompletedRequest) != 0;
        found.tombstone.memory_bytes = slot->memory_bytes;
        found.tombstone.serial = place->index + 1;
        name = slot->context_name;
    }
    std::lock_guard lock(names_mutex_);
    found.tombstone.context_name = context_name(name);
    if ((flags & kHasWords) != 0) {
        if (auto words = words_.find(handle); words != words_.end()) {
            found.tombstone.words = words->second;
        }
    }
    return found;
}

std::shared_ptr<FxObject> HandleTable::live(std::uintptr_t handle) const {
    const auto place = place_of(handle);
    if (!place) {
        return nullptr;
    }
    const Slot* slot = place->range->slot_at(place->index);
    if (slot == nullptr) {
        return nullptr;
    }
    const auto lock = read_lock(place->range->stripe_of(place->index));
    if ((slot->flags & kIssued) == 0 || (slot->flags & kDeleted) != 0) {
        return nullptr;
    }
    return slot->object->self;
}

bool HandleTable::retire(std::uintptr_t handle, Tombstone tombstone) {
    const auto place = place_of(handle);
    Slot* slot = place ? place->range->slot_at(place->index) : nullptr;
    if (slot == nullptr) {
        return false;
    }
    std::uint16_t name = 0;
    if (tombstone.context_name != nullptr || tombstone.words) {
        std::lock_guard lock(names_mutex_);
        name = intern_context_name(tombstone.context_name);
        if (tombstone.words) {
            words_[handle] = std::move(*tombstone.words);
        }
    }
    std::shared_ptr<FxObject> gone; // released after the stripe's lock
    {
        const auto lock = write_lock(place->range->stripe_of(place->index));
        if ((slot->flags & kIssued) == 0 || (slot->flags & kDeleted) != 0) {
            return false;
        }
        gone = std::move(slot->object->self);
        slot->object = nullptr;
        slot->memory_bytes = tombstone.memory_bytes;
        slot->context_name = name;
        slot->kind = static_cast<std::uint8_t>(tombstone.kind);
        slot->flags = static_cast<std::uint8_t>(
            kIssued | kDeleted | (tombstone.completed_request ? kCompletedRequest : 0) |
            (tombstone.words ? kHasWords : 0));
    }
    place->range->live_count.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

std::size_t HandleTable::live_count() const {
    std::size_t count = 0;
    for (const auto& range : ranges_) {
        count += range.live_count.load(std::memory_order_relaxed);
    }
    return count;
}

std::vector<std::shared_ptr<FxObject>> HandleTable::live_objects() const {
    std::vector<std::shared_ptr<FxObject>> alive;
    for (auto& range : ranges_) {
        const std::uint64_t issued = std::min(range.next_index.load(), kIndexMask + 1);
        for (std::uint64_t index = 0; index < issued; ++index) {
            const Slot* slot = range.slot_at(index);
            if (slot == nullptr) {
                continue;
            }
            const auto lock = read_lock(range.stripe_of(index));
            if ((slot->flags & kIssued) != 0 && (slot->flags & kDeleted) == 0) {
                alive.push_back(slot->object->self);
            }
        }
    }
    return alive;
}

// Caller holds names_mutex_. Context types are few (one per kind of object
// the driver gives a context), so a search is cheap.
std::uint16_t HandleTable::intern_context_name(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    for (std::size_t i = 0; i < context_names_.size(); ++i) {
        if (context_names_[i] == name) {
            return static_cast<std::uint16_t>(i + 1);
        }
    }
    if (context_names_.size() >= UINT16_MAX) {
        return 0; // unnamed rather than misnamed
    }
    context_names_.push_back(name);
    return static_cast<std::uint16_t>(context_names_.size());
}

const char* HandleTable::context_name(std::uint16_t id) const {
    return id == 0 || id > context_names_.size() ? nullptr : context_names_[id - 1];
}

} // namespace hidcfu::wdf
