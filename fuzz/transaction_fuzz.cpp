// The whole update transaction against a device that answers anything at any
// time. The device model sits at the driver's report operations and runs in
// its own virtual time on the calling thread: a send may be taken, refused or
// held up to its time-out; any number of 17-byte answers, well formed or not,
// arrive after any delay, early, late, never or just as a read gives up, and
// wait in the input buffer as the class driver keeps them. Whatever happens,
// the traffic must be what the transaction's rules make of the answers that
// reached the driver: commands 0 and 1; each loaded offer with the host token
// while every offer-channel exchange before it got its own answer; the
// payload of an offer whose own answer accepted it after a send that got
// through, as exactly its counted data, stopped at the first packet without
// its own success answer; and command 2, whose exchange gives the result. An
// exchange's own answer is the first report under its response's id (and,
// for content, echoing the packet's sequence number); the reports before it
// are passed over, all within one time-out. Every exchange is bounded by its
// time-outs, the images untouched, nothing allocated.
//
// Input: offer and content report ids; per slot an offer (size, bytes) and a
// payload (size, bytes); then, per output report, how the device takes it and
// what it answers. When the input runs out the device takes every report and
// answers it at once with success.
#include <hidpi.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "cfu/payload.h"
#include "cfu/transaction.h"
#include "driver/device_context.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/link_seam.h"
#include "fuzz/payload_reference.h"
#include "hid/link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hidcfu::fuzz::Input;

constexpr NTSTATUS kNotDelivered = STATUS_DEVICE_NOT_CONNECTED;
// What the report exchange gives for a read that saw no report in time.
constexpr NTSTATUS kReadTimedOut = STATUS_INVALID_DEVICE_STATE;
// The class driver's per-handle buffer keeps this many reports, dropping the oldest.
constexpr std::size_t kInputBufferReports = 32;

struct Read {
    std::uint64_t began = 0;
    ULONG timeout = 0;
    NTSTATUS status = STATUS_SUCCESS;
    Bytes answer; // what the read delivered (zeros when nothing)
};

struct Exchange {
    Bytes output;
    ULONG send_timeout = 0;
    NTSTATUS send_status = STATUS_SUCCESS;
    std::vector<Read> reads;
    std::uint64_t reads_ended = 0;
};

struct Pending {
    std::uint64_t at;
    Bytes report;
};

class FuzzedDevice final : public hidcfu::fuzz::SeamDevice {
public:
    explicit FuzzedDevice(Input& script) : script_(script) {}

    std::uint64_t now = 0;
    std::vector<Exchange> log;

    NTSTATUS send_output(const UCHAR* report, ULONG length, ULONG timeout_ms) override {
        Exchange exchange;
        exchange.output.assign(report, report + length);
        exchange.send_timeout = timeout_ms;

        const std::uint8_t how = script_.u8();
        switch (script_.empty() ? 0 : how % 8) {
        case 5: // refused at once
            exchange.send_status = kNotDelivered;
            break;
        case 6: // held until the send gives up
            now += timeout_ms;
            exchange.send_status = STATUS_IO_TIMEOUT;
            break;
        case 7: // held, taken before the time-out
            now += script_.u16() % (timeout_ms == 0 ? 1 : timeout_ms);
            break;
        default:
            break;
        }
        if (NT_SUCCESS(exchange.send_status)) {
            answer(exchange.output, how);
        }
        log.push_back(std::move(exchange));
        return log.back().send_status;
    }

    ULONGLONG now_ms() const override { return now; }

    NTSTATUS read_input(PUCHAR destination, ULONG length, ULONG timeout_ms) override {
        FUZZ_CHECK(!log.empty(), "a read with no report sent before it");
        Exchange& exchange = log.back();
        exchange.reads.push_back(Read{now, timeout_ms, STATUS_SUCCESS, {}});
        Read& read = exchange.reads.back();
        for (ULONG i = 0; i < length; ++i) {
            FUZZ_CHECK(destination[i] == 0, "response buffer not cleared before the read");
        }
        const std::uint64_t deadline = now + timeout_ms;
        if (!pending_.empty() && pending_.front().at <= deadline) {
            // A report that completes at the very moment of the time-out may
            // land in the destination while the read has already given up:
            // the read fails, but the destination holds the report.
            const bool raced = pending_.front().at == deadline && (script_.u8() & 1) != 0;
            now = pending_.front().at > now ? pending_.front().at : now;
            Bytes report = std::move(pending_.front().report);
            pending_.pop_front();
            report.resize(length, 0);
            std::memcpy(destination, report.data(), length);
            read.answer = report;
            read.status = raced ? kReadTimedOut : STATUS_SUCCESS;
        } else {
            now = deadline;
            read.answer.assign(length, 0);
            read.status = kReadTimedOut;
        }
        exchange.reads_ended = now;
        return read.status;
    }

    NTSTATUS get_feature(PUCHAR, ULONG) override {
        FUZZ_CHECK(false, "the transaction read a feature report");
        return STATUS_UNSUCCESSFUL;
    }

private:
    // Queues what the device sends up after taking `output`.
    void answer(const Bytes& output, std::uint8_t how) {
        const bool content = output.size() == 61;
        if (script_.empty()) {
            queue(now, well_formed(output, content, 0));
            return;
        }
        const std::size_t answers = (how >> 3) % 4; // 0 to 3 answers, 0 is silence
        for (std::size_t a = 0; a < answers; ++a) {
            const std::uint8_t kind = script_.u8();
            // Delays up to past two time-outs, in steps fine enough to hit
            // the time-out itself.
            const std::uint64_t delay = (kind & 0x80) ? script_.u16() % 12001 : (kind & 0x0F);
            Bytes report;
            if (kind & 0x40) {
                report = script_.copy(17);
            } else {
                report = well_formed(output, content, script_.u8());
            }
            queue(now + delay, std::move(report));
        }
    }

    // A response as a device would build it, with the status the script gives.
    static Bytes well_formed(const Bytes& output, bool content, std::uint8_t status) {
        Bytes report(17, 0);
        if (content) {
            report[0] = 0x22;
            report[1] = output[3];
            report[2] = output[4];
            report[5] = status % 3 == 0 ? 0 : status;
        } else {
            report[0] = 0x21;
            report[4] = output.size() > 4 ? output[4] : 0;
            report[13] = status % 3 == 0 ? 1 : status;
        }
        return report;
    }

    void queue(std::uint64_t at, Bytes report) {
        auto it = pending_.begin();
        while (it != pending_.end() && it->at <= at) {
            ++it;
        }
        pending_.insert(it, Pending{at, std::move(report)});
        if (pending_.size() > kInputBufferReports) {
            pending_.pop_front();
        }
    }

    Input& script_;
    std::deque<Pending> pending_;
};

Bytes offer_command(std::uint8_t id, std::uint8_t code) {
    Bytes report(17, 0);
    report[0] = id;
    report[1] = code;
    report[3] = 0xFF;
    report[4] = HOST_TOKEN;
    return report;
}

// What an exchange's reads came to: the answer that was its own, if any, and
// the status the exchange gives.
struct Outcome {
    const Read* own = nullptr;
    NTSTATUS status = kReadTimedOut;
};

// Walks the log with the transaction's rules; each exchange must be the one
// the rules give for the answers read so far.
class Replay {
public:
    Replay(const std::vector<Exchange>& log) : log_(log) {}

    const Exchange& next(const char* what) {
        FUZZ_CHECK(at_ < log_.size(), "the traffic ends before %s", what);
        const Exchange& exchange = log_[at_++];
        FUZZ_CHECK(exchange.send_timeout == EXCHANGE_TIMEOUT_MS,
                   "%s sent with a time-out of %lu ms", what,
                   static_cast<unsigned long>(exchange.send_timeout));
        return exchange;
    }
    const Exchange& offer_exchange(const Bytes& expected, const char* what) {
        const Exchange& exchange = next(what);
        FUZZ_CHECK(exchange.output == expected, "exchange %zu is not %s", at_ - 1, what);
        // The read follows whether or not the send got through.
        FUZZ_CHECK(!exchange.reads.empty(), "no read after %s", what);
        return exchange;
    }
    // The reads of one exchange: each passes over a report that is not the
    // answer (`is_answer`) and the next waits out what is left of the one
    // time-out; the first failed read or the answer ends them.
    template <typename IsAnswer>
    Outcome reads_of(const Exchange& exchange, const char* what, IsAnswer is_answer) {
        Outcome outcome;
        const std::uint64_t began = exchange.reads.front().began;
        for (std::size_t r = 0; r < exchange.reads.size(); ++r) {
            const Read& read = exchange.reads[r];
            FUZZ_CHECK(read.began + read.timeout == began + EXCHANGE_TIMEOUT_MS,
                       "%s: read %zu waits %lu ms from %llu ms, past the exchange's time-out", what,
                       r, static_cast<unsigned long>(read.timeout),
                       static_cast<unsigned long long>(read.began - began));
            const bool last = r + 1 == exchange.reads.size();
            if (!NT_SUCCESS(read.status) || is_answer(read.answer)) {
                FUZZ_CHECK(last, "%s: read on after its %s", what,
                           NT_SUCCESS(read.status) ? "answer" : "failed read");
                if (NT_SUCCESS(read.status)) {
                    outcome.own = &read;
                }
                outcome.status = read.status;
                return outcome;
            }
            if (last) {
                // Passed over with no time left for another read.
                FUZZ_CHECK(exchange.reads_ended >= began + EXCHANGE_TIMEOUT_MS,
                           "%s: gave up at %llu ms of its time-out", what,
                           static_cast<unsigned long long>(exchange.reads_ended - began));
            }
        }
        return outcome;
    }
    bool done() const { return at_ == log_.size(); }
    std::size_t position() const { return at_; }

private:
    const std::vector<Exchange>& log_;
    std::size_t at_ = 0;
};

bool offer_answer(const Bytes& report) {
    return report[0] == 0x21;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t offer_id = input.u8();
    const std::uint8_t content_id = input.u8();

    Bytes offers[IMAGE_SLOT_COUNT];
    Bytes payloads[IMAGE_SLOT_COUNT];
    bool present[IMAGE_SLOT_COUNT] = {};
    DEVICE_CONTEXT context;
    std::memset(&context, 0, sizeof(context));
    for (int slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
        const std::uint8_t offer_size = input.u8();
        if (offer_size == 0) {
            continue;
        }
        present[slot] = true;
        offers[slot] = input.copy(offer_size % 40);
        payloads[slot] = input.copy(input.u16() % 700);
        // Exact-size heap copies, so a read past an image's end is caught.
        context.OfferBuffers[slot] = new UCHAR[offers[slot].empty() ? 1 : offers[slot].size()];
        if (!offers[slot].empty()) {
            std::memcpy(context.OfferBuffers[slot], offers[slot].data(), offers[slot].size());
        }
        context.OfferSizes[slot] = static_cast<ULONG>(offers[slot].size());
        if (!payloads[slot].empty()) {
            context.PayloadBuffers[slot] = new UCHAR[payloads[slot].size()];
            std::memcpy(context.PayloadBuffers[slot], payloads[slot].data(), payloads[slot].size());
            context.PayloadSizes[slot] = static_cast<ULONG>(payloads[slot].size());
        }
    }

    hidcfu::fuzz::DriverHeapGuard heap;
    FuzzedDevice device(input);
    hidcfu::fuzz::Seam seam;
    seam.device = &device;
    seam.context = &context;
    hidcfu::fuzz::attach_seam(&seam);

    hidcfu::fuzz::SeamLink seam_link;
    CFU_LINK& link = seam_link.link;
    HID_REPORT_MAP& map = seam_link.map;
    map.Slots[CfuVersionReport] = {0x20, 0x62, 61, HidP_Feature};
    map.Slots[CfuOfferResponseReport] = {0x21, 0x8A, 17, HidP_Input};
    map.Slots[CfuContentResponseReport] = {0x22, 0x66, 17, HidP_Input};
    map.Slots[CfuOfferReport] = {offer_id, 0x8E, 17, HidP_Output};
    map.Slots[CfuContentReport] = {content_id, 0x61, 61, HidP_Output};

    const NTSTATUS status = RunUpdateTransaction(&link, map);
    hidcfu::fuzz::attach_seam(nullptr);

    Replay replay(device.log);
    // An offer-channel exchange without its own answer leaves the link out of
    // step: no offer follows it.
    bool in_step = true;
    for (std::uint8_t code = 0; code <= 1; ++code) {
        const Exchange& command =
            replay.offer_exchange(offer_command(offer_id, code), "an offer command");
        in_step = in_step && NT_SUCCESS(command.send_status) &&
                  replay.reads_of(command, "an offer command", offer_answer).own != nullptr;
    }
    for (int slot = 0; slot < IMAGE_SLOT_COUNT && in_step; ++slot) {
        if (!present[slot] || offers[slot].size() < OFFER_COMMAND_SIZE) {
            continue;
        }
        Bytes offered = {offer_id};
        offered.insert(offered.end(), offers[slot].begin(), offers[slot].begin() + 16);
        offered[4] = HOST_TOKEN;
        const Exchange& offer = replay.offer_exchange(offered, "an offer");
        const Outcome answer = replay.reads_of(offer, "an offer", offer_answer);
        // After a send that failed, what the read takes is an earlier
        // report's answer, never an accept of this offer.
        in_step = NT_SUCCESS(offer.send_status) && answer.own != nullptr;
        const bool accepted =
            in_step && answer.own->answer[OFFER_RESPONSE_STATUS_OFFSET] == OFFER_STATUS_ACCEPT;
        if (!accepted || payloads[slot].empty()) {
            continue;
        }
        const hidcfu::fuzz::Reference stream = hidcfu::fuzz::reference_stream(payloads[slot]);
        if (!hidcfu::fuzz::reference_streamable(stream)) {
            continue;
        }
        const std::size_t total = hidcfu::fuzz::reference_packet_count(stream);
        for (std::size_t k = 0; k < total; ++k) {
            const Exchange& packet = replay.next("a content packet");
            const char* wrong = nullptr;
            FUZZ_CHECK(hidcfu::fuzz::reference_packet_matches(stream, k, content_id, packet.output,
                                                              &wrong),
                       "slot %d packet %zu (exchange %zu) has the wrong %s", slot, k,
                       replay.position() - 1, wrong);
            if (!NT_SUCCESS(packet.send_status)) {
                FUZZ_CHECK(packet.reads.empty(), "a response read after a failed packet send");
                break;
            }
            FUZZ_CHECK(!packet.reads.empty(), "no response read after content packet %zu", k);
            const Outcome response =
                replay.reads_of(packet, "a content packet", [&](const Bytes& report) {
                    return report[0] == 0x22 && report[1] == packet.output[3] &&
                           report[2] == packet.output[4];
                });
            if (response.own == nullptr ||
                response.own->answer[CONTENT_RESPONSE_STATUS_OFFSET] != CONTENT_STATUS_SUCCESS) {
                break;
            }
        }
    }
    const Exchange& end = replay.offer_exchange(offer_command(offer_id, 2), "offer command 2");
    const Outcome closed = replay.reads_of(end, "offer command 2", offer_answer);
    FUZZ_CHECK(replay.done(), "%zu reports sent after offer command 2",
               device.log.size() - replay.position());
    // The end of the offer list gives the result: its send's failure, or its
    // read's status.
    const NTSTATUS expected = NT_SUCCESS(end.send_status) ? closed.status : end.send_status;
    FUZZ_CHECK(status == expected, "the transaction returned %08x, its last exchange %08x",
               static_cast<unsigned>(status), static_cast<unsigned>(expected));
    // Each exchange holds the worker for at most its send and its read.
    FUZZ_CHECK(device.now <= device.log.size() * 2ull * EXCHANGE_TIMEOUT_MS,
               "%llu ms for %zu exchanges", static_cast<unsigned long long>(device.now),
               device.log.size());

    for (int slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
        if (present[slot]) {
            FUZZ_CHECK((offers[slot].empty() ||
                        std::memcmp(context.OfferBuffers[slot], offers[slot].data(),
                                    offers[slot].size()) == 0) &&
                           (payloads[slot].empty() ||
                            std::memcmp(context.PayloadBuffers[slot], payloads[slot].data(),
                                        payloads[slot].size()) == 0),
                       "slot %d's images changed", slot);
        }
        delete[] context.OfferBuffers[slot];
        delete[] context.PayloadBuffers[slot];
    }
    return 0;
}
