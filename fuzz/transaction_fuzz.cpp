// The whole update transaction against a device that answers anything at any
// time. The device model sits at the driver's report operations and runs in
// its own virtual time on the calling thread: a send may be taken, refused or
// held up to its time-out; any number of 17-byte answers, well formed or not,
// arrive after any delay, early, late, never or just as a read gives up, and
// wait in the input buffer as the class driver keeps them. Whatever happens,
// the traffic must be what the transaction's rules make of the answers that
// reached the driver: commands 0 and 1, each loaded offer with the host token,
// the payload of an offer accepted after a send that got through as exactly
// its counted data, stopped at the first failed or refused packet, and
// command 2, whose exchange gives the result; every exchange bounded by its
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

struct Exchange {
    Bytes output;
    ULONG send_timeout = 0;
    NTSTATUS send_status = STATUS_SUCCESS;
    bool read = false;
    ULONG read_timeout = 0;
    NTSTATUS read_status = STATUS_SUCCESS;
    Bytes answer; // what the read delivered (zeros when nothing)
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

    NTSTATUS read_input(PUCHAR destination, ULONG length, ULONG timeout_ms) override {
        FUZZ_CHECK(!log.empty() && !log.back().read, "a read with no report sent before it");
        Exchange& exchange = log.back();
        exchange.read = true;
        exchange.read_timeout = timeout_ms;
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
            exchange.answer = report;
            exchange.read_status = raced ? kReadTimedOut : STATUS_SUCCESS;
        } else {
            now = deadline;
            exchange.answer.assign(length, 0);
            exchange.read_status = kReadTimedOut;
        }
        return exchange.read_status;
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

// Walks the log with the transaction's rules; each exchange must be the one
// the rules give for the answers read so far.
class Replay {
public:
    Replay(const std::vector<Exchange>& log) : log_(log) {}

    const Exchange& next(const char* what) {
        FUZZ_CHECK(at_ < log_.size(), "the traffic ends before %s", what);
        const Exchange& exchange = log_[at_++];
        FUZZ_CHECK(exchange.send_timeout == EXCHANGE_TIMEOUT_MS &&
                       (!exchange.read || exchange.read_timeout == EXCHANGE_TIMEOUT_MS),
                   "%s sent or read with a time-out of %lu/%lu ms", what,
                   static_cast<unsigned long>(exchange.send_timeout),
                   static_cast<unsigned long>(exchange.read_timeout));
        return exchange;
    }
    const Exchange& offer_exchange(const Bytes& expected, const char* what) {
        const Exchange& exchange = next(what);
        FUZZ_CHECK(exchange.output == expected, "exchange %zu is not %s", at_ - 1, what);
        // The read follows whether or not the send got through.
        FUZZ_CHECK(exchange.read, "no read after %s", what);
        return exchange;
    }
    bool done() const { return at_ == log_.size(); }
    std::size_t position() const { return at_; }

private:
    const std::vector<Exchange>& log_;
    std::size_t at_ = 0;
};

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
    replay.offer_exchange(offer_command(offer_id, 0), "offer command 0");
    replay.offer_exchange(offer_command(offer_id, 1), "offer command 1");
    for (int slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
        if (!present[slot] || offers[slot].size() < OFFER_COMMAND_SIZE) {
            continue;
        }
        Bytes offered = {offer_id};
        offered.insert(offered.end(), offers[slot].begin(), offers[slot].begin() + 16);
        offered[4] = HOST_TOKEN;
        const Exchange& offer = replay.offer_exchange(offered, "an offer");
        // The response is what the read left in its buffer, whatever the read
        // returned: one that delivered nothing leaves zeros, not an accept.
        // After a send that failed, what the read takes is an earlier
        // report's answer, never an accept of this offer.
        const bool accepted = NT_SUCCESS(offer.send_status) &&
                              offer.answer[OFFER_RESPONSE_STATUS_OFFSET] == OFFER_STATUS_ACCEPT;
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
                FUZZ_CHECK(!packet.read, "a response read after a failed packet send");
                break;
            }
            FUZZ_CHECK(packet.read, "no response read after content packet %zu", k);
            if (!NT_SUCCESS(packet.read_status) ||
                packet.answer[CONTENT_RESPONSE_STATUS_OFFSET] != CONTENT_STATUS_SUCCESS) {
                break;
            }
        }
    }
    const Exchange& end = replay.offer_exchange(offer_command(offer_id, 2), "offer command 2");
    FUZZ_CHECK(replay.done(), "%zu reports sent after offer command 2",
               device.log.size() - replay.position());
    // The end of the offer list gives the result: its send's failure, or its read's status.
    const NTSTATUS expected = NT_SUCCESS(end.send_status) ? end.read_status : end.send_status;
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
