// Reading and writing hidcfu trace files; the layout is described in trace_file.h.
#include "platform/etw/trace_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace hidcfu::etw {

namespace {

// Turns captured trace events into a byte image and back, and renders them as text lines. Encoding
// appends fields to one growing buffer and fills in each record's size once its arguments are
// written. Decoding walks the image with bounds-checked cursors, first over the file header and
// then over one record at a time, and a failed check throws with the offset and field at fault.
// The disk functions wrap these two in whole-file reads and writes, so reading yields the complete
// list of events or an exception.
constexpr char kMagic[8] = {'H', 'I', 'D', 'C', 'F', 'U', 'T', 'R'};
constexpr std::size_t kFileHeaderSize = 16;
// Sum of the fixed fields before the first argument: 4 + 16 + 16 + 2 + 2 + 4 + 4 + 8 + 4 + 4 + 4 =
// 68. It must change together with the field order in encode_trace and decode_record.
constexpr std::size_t kRecordHeaderSize = 68;

constexpr std::uint16_t kHasSequence = 1;
constexpr std::uint16_t kHasTimestamp = 2;
constexpr std::uint16_t kHasSystem = 4;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Append-only byte buffer that emits integers byte by byte, so the output does not depend on the
// host's byte order or struct padding. Only patch_u32 goes back over bytes already written.
class Writer {
public:
    void u16(std::uint16_t v) { little(v, 2); }
    void u32(std::uint32_t v) { little(v, 4); }
    void u64(std::uint64_t v) { little(v, 8); }
    void guid(const GUID& g) {
        u32(g.Data1);
        u16(g.Data2);
        u16(g.Data3);
        bytes_.insert(bytes_.end(), std::begin(g.Data4), std::end(g.Data4));
    }
    void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    // Overwrites four bytes that are already in the buffer; it does not grow it, so at + 4 must
    // not exceed size().
    void patch_u32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    std::size_t size() const { return bytes_.size(); }
    // Moves the buffer out, so it has to be the last call on the writer.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    void little(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads fields in order inside [start, limit) of the file and refuses, with
// offset and field name, anything that would pass the limit.
class Reader {
public:
    // start must not exceed limit, and limit must not exceed the file's size: remaining() and
    // need() subtract unsigned values and would wrap to a huge count otherwise. Every read keeps
    // at_ <= limit_ from then on.
    Reader(std::span<const std::uint8_t> file, std::size_t start, std::size_t limit,
           std::string where)
        : file_(file), at_(start), limit_(limit), where_(std::move(where)) {}

    std::size_t offset() const { return at_; }
    std::size_t remaining() const { return limit_ - at_; }

    std::uint16_t u16(const char* field) { return static_cast<std::uint16_t>(little(field, 2)); }
    std::uint32_t u32(const char* field) { return static_cast<std::uint32_t>(little(field, 4)); }
    std::uint64_t u64(const char* field) { return little(field, 8); }
    GUID guid(const char* field) {
        need(field, 16);
        GUID g{};
        g.Data1 = static_cast<std::uint32_t>(peek(0, 4));
        g.Data2 = static_cast<std::uint16_t>(peek(4, 2));
        g.Data3 = static_cast<std::uint16_t>(peek(6, 2));
        std::memcpy(g.Data4, file_.data() + at_ + 8, 8);
        at_ += 16;
        return g;
    }
    std::vector<std::uint8_t> bytes(const char* field, std::size_t count) {
        // The check comes before the vector is built, so a damaged count is refused without
        // allocating for it.
        need(field, count);
        std::vector<std::uint8_t> b(file_.begin() + at_, file_.begin() + at_ + count);
        at_ += count;
        return b;
    }

    // Takes the offset from the caller because the cursor has often already moved past the field
    // that turns out to be wrong.
    [[noreturn]] void fail(std::size_t at, const std::string& field, const std::string& why) const {
        throw TraceFileError(at, field,
                             "hidcfu trace: offset " + hex(at) + ": " + where_ + "field '" + field +
                                 "': " + why);
    }

private:
    void need(const char* field, std::size_t count) const {
        // Compares against the space left instead of computing at_ + count, which could overflow
        // for a huge count.
        if (count > limit_ - at_) {
            fail(at_, field,
                 std::to_string(count) + " bytes pass the end of the " +
                     (limit_ == file_.size() ? std::string("file") : std::string("record")) +
                     " at " + hex(limit_));
        }
    }
    // Does no bounds check of its own and leaves the cursor alone; callers run need() first. The
    // least significant byte comes first, so the bytes 10 00 give 0x0010 = 16.
    std::uint64_t peek(std::size_t from, int width) const {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            // Each byte is widened to 64 bits before the shift, since shifts of up to 56 would not
            // fit an int.
            v |= std::uint64_t{file_[at_ + from + i]} << (8 * i);
        }
        return v;
    }
    std::uint64_t little(const char* field, int width) {
        need(field, static_cast<std::size_t>(width));
        const std::uint64_t v = peek(0, width);
        at_ += static_cast<std::size_t>(width);
        return v;
    }

    std::span<const std::uint8_t> file_;
    std::size_t at_;
    std::size_t limit_;
    std::string where_;
};

// Decodes the record at `start` and moves `start` past it.
TraceEvent decode_record(std::span<const std::uint8_t> file, std::size_t& start,
                         std::uint32_t index) {
    const std::string where = "event " + std::to_string(index) + ": ";
    // Bounded by the file, because the record's own end is not known until its size has been read.
    Reader size_reader(file, start, file.size(), where);
    const std::uint32_t record_size = size_reader.u32("record_size");
    // This lower bound also ensures that the reader created below starts inside its limit.
    if (record_size < kRecordHeaderSize) {
        size_reader.fail(start, "record_size",
                         std::to_string(record_size) + " is below the " +
                             std::to_string(kRecordHeaderSize) + "-byte record header");
    }
    if (record_size > file.size() - start) {
        size_reader.fail(start, "record_size",
                         std::to_string(record_size) + " bytes pass the end of the file at " +
                             hex(file.size()));
    }

    // The limit is now the record's end, so a field that is too long is refused even when the
    // bytes of a following record could satisfy it.
    Reader r(file, start + 4, start + record_size, where);
    TraceEvent event;
    event.provider = r.guid("provider");
    event.message_guid = r.guid("message_guid");
    event.number = r.u16("number");
    const std::size_t present_at = r.offset();
    const std::uint16_t present = r.u16("present");
    // Sequence, timestamp and system make up 0x7; a value such as 0x9 carries the undefined bit
    // 0x8 and is refused.
    if (present & ~(kHasSequence | kHasTimestamp | kHasSystem)) {
        r.fail(present_at, "present", "unknown bits in " + hex(present));
    }
    event.message_flags = r.u32("message_flags");

    // Fields whose present bit is clear must be 0, so that a file has exactly
    // one spelling for each event.
    auto optional_field = [&](const char* field, std::uint16_t bit, int width) {
        const std::size_t at = r.offset();
        const std::uint64_t v = width == 4 ? r.u32(field) : r.u64(field);
        if (!(present & bit) && v != 0) {
            r.fail(at, field, hex(v) + " given while its present bit is clear");
        }
        return v;
    };
    // These four reads follow the file layout and must stay in this order, as each one advances
    // the cursor. They run whether or not the present bits are set, because the fields always take
    // up their space.
    const auto sequence = optional_field("sequence", kHasSequence, 4);
    const auto timestamp = optional_field("timestamp", kHasTimestamp, 8);
    const auto process_id = optional_field("process_id", kHasSystem, 4);
    const auto thread_id = optional_field("thread_id", kHasSystem, 4);
    if (present & kHasSequence) {
        event.sequence = static_cast<std::uint32_t>(sequence);
    }
    if (present & kHasTimestamp) {
        // The unsigned value is converted back to the signed clock type, reversing the cast made
        // in encode_trace.
        event.timestamp = static_cast<platform::Nanos>(timestamp);
    }
    if (present & kHasSystem) {
        event.system = SystemInfo{static_cast<std::uint32_t>(process_id),
                                  static_cast<std::uint32_t>(thread_id)};
    }

    const std::uint32_t argument_count = r.u32("argument_count");
    // The count is not used to reserve memory. Each argument consumes at least its 4-byte length,
    // so an inflated count soon runs into the record's end and is refused there.
    for (std::uint32_t i = 0; i < argument_count; ++i) {
        const std::size_t length_at = r.offset();
        const std::size_t length = r.u32("argument_length");
        // Checked here although bytes() would also refuse it, so that the error points at the
        // length field rather than at the data after it. A length of 0 is valid and yields an
        // empty blob.
        if (length > r.remaining()) {
            r.fail(length_at, "argument_length",
                   "argument " + std::to_string(i) + " of " + std::to_string(argument_count) +
                       ": " + std::to_string(length) + " bytes pass the end of the record at " +
                       hex(start + record_size));
        }
        event.arguments.push_back(r.bytes("argument_data", length));
    }
    // The cursor cannot pass the record's end, so a mismatch means leftover bytes. With one 4-byte
    // argument the fields end at 68 + 4 + 4 = 76, so a record_size of 80 is refused for leaving 4
    // bytes.
    if (r.offset() != start + record_size) {
        r.fail(start, "record_size",
               std::to_string(record_size) + " leaves " +
                   std::to_string(start + record_size - r.offset()) +
                   " bytes after the last argument");
    }
    // Moved only once the record has been accepted; the caller relies on it to find the next one.
    start += record_size;
    return event;
}

} // namespace

// Writes fields in exactly the order decode_record reads them; a change to one needs the same
// change in the other, and a new kTraceFileVersion.
std::vector<std::uint8_t> encode_trace(std::span<const TraceEvent> events) {
    Writer w;
    // kMagic is a plain array of 8 characters without a terminator, so sizeof gives exactly the
    // bytes to write.
    w.raw({reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic});
    w.u16(kTraceFileVersion);
    w.u16(kFileHeaderSize);
    w.u32(static_cast<std::uint32_t>(events.size()));
    for (const auto& event : events) {
        const std::size_t start = w.size();
        w.u32(0); // record_size, patched below
        w.guid(event.provider);
        w.guid(event.message_guid);
        w.u16(event.number);
        // An event with a sequence and system information but no timestamp gets 1 | 4 = 5.
        w.u16(static_cast<std::uint16_t>((event.sequence ? kHasSequence : 0) |
                                         (event.timestamp ? kHasTimestamp : 0) |
                                         (event.system ? kHasSystem : 0)));
        w.u32(event.message_flags);
        // Absent values are written as 0 here and below, which the decoder insists on when the
        // present bit is clear.
        w.u32(event.sequence.value_or(0));
        w.u64(static_cast<std::uint64_t>(event.timestamp.value_or(0)));
        w.u32(event.system ? event.system->process_id : 0);
        w.u32(event.system ? event.system->thread_id : 0);
        w.u32(static_cast<std::uint32_t>(event.arguments.size()));
        for (const auto& argument : event.arguments) {
            w.u32(static_cast<std::uint32_t>(argument.size()));
            w.raw(argument);
        }
        // Counts from the size field itself: an event without arguments gets 68.
        w.patch_u32(start, static_cast<std::uint32_t>(w.size() - start));
    }
    return w.take();
}

std::vector<TraceEvent> decode_trace(std::span<const std::uint8_t> bytes) {
    Reader header(bytes, 0, bytes.size(), "file header: ");
    const auto magic = header.bytes("magic", sizeof kMagic);
    // Magic, version and header size are each checked before the next field is read, so a file of
    // another kind is reported as such and not as a bad version.
    if (std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0) {
        header.fail(0, "magic", "not a hidcfu trace file (expected \"HIDCFUTR\")");
    }
    const std::uint16_t version = header.u16("version");
    if (version != kTraceFileVersion) {
        header.fail(8, "version",
                    "version " + std::to_string(version) + " is not the supported version " +
                        std::to_string(kTraceFileVersion));
    }
    const std::uint16_t header_size = header.u16("header_size");
    if (header_size != kFileHeaderSize) {
        header.fail(10, "header_size",
                    std::to_string(header_size) + " is not " + std::to_string(kFileHeaderSize));
    }
    const std::uint32_t event_count = header.u32("event_count");

    std::vector<TraceEvent> events;
    std::size_t at = kFileHeaderSize;
    for (std::uint32_t i = 0; i < event_count; ++i) {
        // A file that stops exactly between records is blamed on event_count at offset 12. One
        // that stops inside a record is left to decode_record, which names the field that was cut.
        if (at == bytes.size()) {
            header.fail(12, "event_count",
                        std::to_string(event_count) + " events announced, the file ends after " +
                            std::to_string(i) + " at " + hex(at));
        }
        events.push_back(decode_record(bytes, at, i));
    }
    // No record can pass the end of the file, so a difference here means trailing bytes, reported
    // at the offset where the next record would start.
    if (at != bytes.size()) {
        header.fail(at, "record_size",
                    std::to_string(bytes.size() - at) + " bytes follow the last of the " +
                        std::to_string(event_count) + " announced events");
    }
    return events;
}

void write_trace_file(const std::filesystem::path& file, std::span<const TraceEvent> events) {
    // Encoding comes before the open, so an exception while encoding leaves an existing file
    // untouched; the open truncates it.
    const auto bytes = encode_trace(events);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) {
        throw std::runtime_error("cannot write trace file '" + file.string() +
                                 "': " + std::strerror(errno));
    }
}

std::vector<TraceEvent> read_trace_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read trace file '" + file.string() +
                                 "': " + std::strerror(errno));
    }
    // Binary mode and unformatted iterators keep every byte as stored, including those that look
    // like line ends or blanks.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw std::runtime_error("cannot read trace file '" + file.string() +
                                 "': " + std::strerror(errno));
    }
    try {
        return decode_trace(bytes);
    } catch (const TraceFileError& e) {
        // Throws a new error to put the file name in the message, while offset and field stay
        // available to the caller unchanged.
        throw TraceFileError(e.offset(), e.field(),
                             "cannot read trace file '" + file.string() + "': " + e.what());
    }
}

std::string format_guid(const GUID& g) {
    // The text takes 38 characters and a terminator, which fits the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string format_event(const TraceEvent& event) {
    // Built by appending: GCC 12 at -O3 misreads `"#" + std::string` as an
    // overlapping copy (-Wrestrict).
    std::string line = "#";
    line += event.sequence ? std::to_string(*event.sequence) : std::string("-");
    char text[64];
    if (event.timestamp) {
        // The remainder is zero-padded to six digits; without the padding, 5 nanoseconds past a
        // millisecond would read as .5 instead of .000005.
        std::snprintf(text, sizeof text, " t=%" PRId64 ".%06" PRId64 "ms",
                      *event.timestamp / platform::kNanosPerMilli,
                      *event.timestamp % platform::kNanosPerMilli);
        line += text;
    }
    if (event.system) {
        line += " pid=" + std::to_string(event.system->process_id) +
                " tid=" + std::to_string(event.system->thread_id);
    }
    std::snprintf(text, sizeof text, " event %u flags=0x%x", unsigned{event.number},
                  event.message_flags);
    line += text;
    line += " provider=" + format_guid(event.provider) +
            " message=" + format_guid(event.message_guid) + " args=";
    // Sets an event without arguments, shown as "none", apart from one with a single empty
    // argument, shown as "[]".
    if (event.arguments.empty()) {
        line += "none";
    }
    for (std::size_t i = 0; i < event.arguments.size(); ++i) {
        line += i == 0 ? "[" : " [";
        for (std::size_t j = 0; j < event.arguments[i].size(); ++j) {
            std::snprintf(text, sizeof text, j == 0 ? "%02x" : " %02x",
                          unsigned{event.arguments[i][j]});
            line += text;
        }
        line += "]";
    }
    return line;
}

} // namespace hidcfu::etw
