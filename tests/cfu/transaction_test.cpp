// The update transaction and the version query over a recording transport.
//
// This program defines the report operations of hid/link.h itself, so the
// driver's transaction and query run against a device scripted here instead
// of the framework: every output report is kept exactly as sent, with its
// time-out, and each is answered with a scripted 17-byte input report. The
// registry writes and the device context go through a function table that
// holds just the four framework calls the transaction and the query make.
#include <gtest/gtest.h>
#include <wdf.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfu/transaction.h"
#include "cfu/versions.h"
#include "cfu_test_support.h"
#include "driver/device_context.h"
#include "driver/firmware_versions.h"
#include "hid/link.h"

namespace hidcfu::cfu::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr UCHAR kVersionReportId = 0x20;
constexpr UCHAR kOfferReportId = 0x25;
constexpr UCHAR kContentReportId = 0x26;
// What the scripted read returns for an unanswered output. It is a failure status, so a test can
// recognise it when the transaction passes it on.
constexpr NTSTATUS kNoAnswer = STATUS_IO_TIMEOUT;

struct Output {
    Bytes bytes;
    ULONG timeout;
};

// What the scripted device does. Offers are told apart by their component id
// (offer byte 2), content packets by their order over the whole run.
struct Script {
    // Offer byte 2 stands at byte 3 of the report, because the report id is put in front of the
    // offer.
    std::map<std::uint8_t, std::uint8_t> offer_status;  // by component; default accept
    std::map<std::size_t, std::uint8_t> content_status; // by content packet; default 0
    // Counts all outputs of the run from 0, offer commands included: 0 and 1 are the first two
    // commands, and 2 is the first offer or, if there is none, command 2.
    std::set<std::size_t> unanswered;                   // outputs whose read fails
    std::set<std::size_t> undelivered;                  // outputs whose send fails
    // Input reports that arrive after an output and ahead of its answer.
    std::map<std::size_t, std::vector<Bytes>> strays;
    NTSTATUS end_of_list_read = STATUS_SUCCESS; // read after command 2
    // GetFeatureReport pads this with zeros or cuts it to the length asked for, so a test writes
    // just the bytes that matter.
    Bytes feature_report;                       // what the feature read returns
    NTSTATUS feature_status = STATUS_SUCCESS;
    std::set<std::size_t> key_open_fails; // registry writes (0-based) whose key does not open
    std::set<std::size_t> assign_fails;   // registry writes whose assignment fails
};

// The defaulted comparison lets a test check a whole list of writes at once, and so their order
// too.
struct RegistryWrite {
    std::u16string name;
    ULONG value;
    bool operator==(const RegistryWrite&) const = default;
};

// Script and log of one run. Assigning a fresh Recorder starts a new case, but that also clears
// the context pointer, which must then be set again before any code asks for the device context.
struct Recorder {
    Script script;
    std::vector<Output> outputs;
    std::vector<ULONG> read_timeouts;
    std::string order; // 'S' per send, 'R' per read
    std::size_t content_packets = 0;
    std::vector<Bytes> feature_requests;
    std::vector<RegistryWrite> writes;
    std::size_t key_opens = 0;
    std::size_t key_closes = 0;
    bool bad_key_request = false;
    bool dirty_read_buffer = false;
    DEVICE_CONTEXT* context = nullptr;
};

// The functions below have signatures fixed by the driver's headers and no room for a test object,
// so they reach the running test through this pointer. SetUp points it at the fixture and TearDown
// clears it.
Recorder* recorder = nullptr;

} // namespace
} // namespace hidcfu::cfu::testing

using hidcfu::cfu::testing::recorder;

// ---- the report operations of hid/link.h, over the recorder

NTSTATUS SendOutputReport(PHID_TRANSPORT, const UCHAR* Report, ULONG Length, ULONG TimeoutMs) {
    // Recorded before the outcome is decided, so a report whose send fails still shows up in
    // traffic() and still takes up an index.
    recorder->outputs.push_back({hidcfu::cfu::testing::Bytes(Report, Report + Length), TimeoutMs});
    recorder->order += 'S';
    // ReadInputReport does not look at undelivered: an output whose send failed is still answered,
    // by default with an accept. The transaction must not count that accept.
    return recorder->script.undelivered.count(recorder->outputs.size() - 1) != 0
               ? STATUS_DEVICE_NOT_CONNECTED
               : STATUS_SUCCESS;
}

// Answers the most recent output, in three steps: a stray report if one is left for it, then the
// scripted failure, then an answer built from the bytes that were sent.
NTSTATUS ReadInputReport(PHID_TRANSPORT, PUCHAR Destination, ULONG Length, ULONG TimeoutMs) {
    recorder->read_timeouts.push_back(TimeoutMs);
    recorder->order += 'R';
    // Looks at the buffer before anything is written to it. The flag stays set for the rest of the
    // run.
    for (ULONG i = 0; i < Length; ++i) {
        recorder->dirty_read_buffer |= Destination[i] != 0;
    }
    const std::size_t index = recorder->outputs.size() - 1;
    // Each call hands out one stray and removes it, so repeated reads for the same output work
    // through the list and then reach the real answer. With two strays for output 2, the third
    // read returns the offer's own answer.
    if (auto stray = recorder->script.strays.find(index);
        stray != recorder->script.strays.end() && !stray->second.empty()) {
        // A copy is needed, since the erase on the next line destroys the element.
        const hidcfu::cfu::testing::Bytes report = stray->second.front();
        stray->second.erase(stray->second.begin());
        std::memcpy(Destination, report.data(), Length < report.size() ? Length : report.size());
        return STATUS_SUCCESS;
    }
    if (recorder->script.unanswered.count(index) != 0) {
        return hidcfu::cfu::testing::kNoAnswer;
    }
    const auto& sent = recorder->outputs.back().bytes;
    // Starts as zeros, so bytes that no branch below sets are 0 in the answer.
    std::array<UCHAR, 17> answer{};
    NTSTATUS status = STATUS_SUCCESS;
    // Content and offer reports are told apart by length alone: 61 against 17, the lengths SetUp
    // puts into the report map.
    if (sent.size() == 61) {
        answer[0] = 0x22;
        answer[1] = sent[3]; // sequence echo
        answer[2] = sent[4];
        // The counter moves on only here. Strays and unanswered reads have returned before this
        // point and use up no content_status index.
        const auto it = recorder->script.content_status.find(recorder->content_packets++);
        answer[5] = it != recorder->script.content_status.end() ? it->second : 0;
    } else {
        answer[0] = 0x21;
        answer[4] = sent[4]; // token echo
        // 0xFF where an offer has its component id marks an offer command, whose code is then in
        // byte 1. No test may use 0xFF as a component.
        if (sent[3] == 0xFF) {
            // Offer commands are always accepted.
            answer[13] = OFFER_STATUS_ACCEPT;
            // This status reaches the transaction along with a normal accept, so a test can follow
            // it to the result.
            if (sent[1] == OfferCommandEndOfferList) {
                status = recorder->script.end_of_list_read;
            }
        } else {
            const auto it = recorder->script.offer_status.find(sent[3]);
            answer[13] =
                it != recorder->script.offer_status.end() ? it->second : OFFER_STATUS_ACCEPT;
        }
    }
    std::memcpy(Destination, answer.data(), Length < answer.size() ? Length : answer.size());
    return status;
}

NTSTATUS GetFeatureReport(PHID_TRANSPORT, PUCHAR Buffer, ULONG Length) {
    // The request is kept before the buffer is overwritten with the report, since the caller puts
    // the report id into that same buffer.
    recorder->feature_requests.emplace_back(Buffer, Buffer + Length);
    if (!NT_SUCCESS(recorder->script.feature_status)) {
        return recorder->script.feature_status;
    }
    // Resizing the copy first keeps the memcpy inside it: a 21-byte report read into 61 bytes gets
    // 40 zeros behind it.
    hidcfu::cfu::testing::Bytes report = recorder->script.feature_report;
    report.resize(Length, 0);
    std::memcpy(Buffer, report.data(), Length);
    return recorder->script.feature_status;
}

// ---- the four framework calls, and the table the driver reaches them through

namespace {

// A made-up handle. It is compared and never dereferenced, so any distinctive non-null value does.
WDFKEY const kKey = reinterpret_cast<WDFKEY>(0x4B4559);

// Returns the fixture's context whatever object is asked about, so the device handle in the link
// need not be real.
PVOID FakeGetTypedContextWorker(PWDF_DRIVER_GLOBALS, WDFOBJECT, PCWDF_OBJECT_CONTEXT_TYPE_INFO) {
    return recorder->context;
}

NTSTATUS FakeDeviceOpenRegistryKey(PWDF_DRIVER_GLOBALS, WDFDEVICE, ULONG KeyType,
                                   ACCESS_MASK Access, PWDF_OBJECT_ATTRIBUTES Attributes,
                                   WDFKEY* Key) {
    // A wrong request is noted and the call goes on, so the test sees the complete list of writes
    // as well as the flag.
    recorder->bad_key_request |= KeyType != 0x101 || Access != 0x2001B || Attributes != nullptr;
    ++recorder->key_opens;
    // The open is counted before it can fail, so a failed one still takes up its index and the
    // later writes keep theirs.
    if (recorder->script.key_open_fails.count(recorder->key_opens - 1) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    *Key = kKey;
    return STATUS_SUCCESS;
}

NTSTATUS FakeRegistryAssignULong(PWDF_DRIVER_GLOBALS, WDFKEY Key, PCUNICODE_STRING Name,
                                 ULONG Value) {
    recorder->bad_key_request |= Key != kKey;
    // The number of the write is taken from the opens, which works because the driver opens a key
    // for each value. The first open gives write 0.
    const std::size_t write = recorder->key_opens - 1;
    if (recorder->script.assign_fails.count(write) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // A UNICODE_STRING states its length in bytes and need not end in a null character. "FwCount"
    // has a Length of 14, which gives 7 characters.
    recorder->writes.push_back({std::u16string(Name->Buffer, Name->Length / sizeof(WCHAR)), Value});
    return STATUS_SUCCESS;
}

VOID FakeRegistryClose(PWDF_DRIVER_GLOBALS, WDFKEY Key) {
    recorder->bad_key_request |= Key != kKey;
    ++recorder->key_closes;
}

// SetUp fills the four entries needed and the rest stay null, so any other framework call would go
// through a null pointer instead of passing unnoticed.
WDFFUNC FrameworkTable[WdfFunctionTableNumEntries] = {};

} // namespace

extern "C" {
// The inline functions of the framework headers call through this pointer and pass the globals
// below as their first argument. The fakes ignore those globals, so null is enough there.
__attribute__((visibility("hidden"))) const WDFFUNC* WdfFunctions = FrameworkTable;
__attribute__((visibility("hidden"))) PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;
}

namespace hidcfu::cfu::testing {
namespace {

// Fixture for both the transaction tests and the version query tests, which use it under two alias
// names. It connects the fakes to one recorder and builds the link, report map and image slots
// that the driver code takes as input.
class RecordedTest : public DriverHeapTest {
public:
    void SetUp() override {
        DriverHeapTest::SetUp();
        // The table holds untyped function pointers, and the framework headers cast each entry
        // back to its real type before the call. A fake must therefore have exactly the signature
        // that belongs to its index.
        FrameworkTable[WdfObjectGetTypedContextWorkerTableIndex] =
            reinterpret_cast<WDFFUNC>(&FakeGetTypedContextWorker);
        FrameworkTable[WdfDeviceOpenRegistryKeyTableIndex] =
            reinterpret_cast<WDFFUNC>(&FakeDeviceOpenRegistryKey);
        FrameworkTable[WdfRegistryAssignULongTableIndex] =
            reinterpret_cast<WDFFUNC>(&FakeRegistryAssignULong);
        FrameworkTable[WdfRegistryCloseTableIndex] = reinterpret_cast<WDFFUNC>(&FakeRegistryClose);

        // Zero makes every image slot empty: null buffers and sizes of 0. A test then loads just
        // the slots it needs.
        std::memset(&context_, 0, sizeof(context_));
        recorder_.context = &context_;
        recorder = &recorder_;
        std::memset(&transport_, 0, sizeof(transport_));
        std::memset(&link_, 0, sizeof(link_));
        // Another made-up handle. The driver passes it on to the fakes, and they do not look at
        // it.
        link_.Device = reinterpret_cast<WDFDEVICE>(0x44455600);
        link_.Transport = &transport_;
        std::memset(&map_, 0, sizeof(map_));
        // The third value is the report length. The fakes and traffic() recognise reports by 17
        // and 61, so changing the offer or content lengths here means changing them there too.
        map_.Slots[CfuVersionReport] = {kVersionReportId, 0x62, 61, HidP_Feature};
        map_.Slots[CfuOfferResponseReport] = {0x21, 0x8A, 17, HidP_Input};
        map_.Slots[CfuContentResponseReport] = {0x22, 0x66, 17, HidP_Input};
        map_.Slots[CfuOfferReport] = {kOfferReportId, 0x8E, 17, HidP_Output};
        map_.Slots[CfuContentReport] = {kContentReportId, 0x61, 61, HidP_Output};
    }
    void TearDown() override {
        // The recorder is a member of this fixture and goes away with it, so the pointer must not
        // outlast the test.
        recorder = nullptr;
        DriverHeapTest::TearDown();
    }

    // Slot images live in the test's memory; the transaction only reads them.
    void load_slot(int n, const Bytes& offer, const Bytes& payload) {
        // The images are copied into the fixture first and the context then points at the copies.
        // The pointers hold until the same slot is loaded again, and the caller's vectors may go
        // earlier.
        offers_[n] = offer;
        payloads_[n] = payload;
        context_.OfferBuffers[n] = offers_[n].data();
        context_.OfferSizes[n] = static_cast<ULONG>(offers_[n].size());
        context_.PayloadBuffers[n] = payloads_[n].data();
        context_.PayloadSizes[n] = static_cast<ULONG>(payloads_[n].size());
    }

    // The whole expected report for an offer command. Bytes not set here must be zero, because the
    // tests compare all 17.
    static Bytes command(std::uint8_t code) {
        Bytes report(17, 0);
        report[0] = kOfferReportId;
        report[1] = code;
        report[3] = 0xFF;
        report[4] = HOST_TOKEN;
        return report;
    }

    // The report an offer image becomes: its first 16 bytes, byte 3 the host's.
    static Bytes offered(const Bytes& offer) {
        // Offer byte n becomes report byte n + 1, so the token at offer byte 3 is report byte 4.
        // The image must have at least 16 bytes.
        Bytes report = {kOfferReportId};
        report.insert(report.end(), offer.begin(), offer.begin() + 16);
        report[4] = HOST_TOKEN;
        return report;
    }

    // An offer image for a component: recognisable bytes, its own token in byte 3.
    static Bytes offer_for(std::uint8_t component, std::size_t size = 16) {
        // The seed depends on the component, so the images of different slots differ in more than
        // their id.
        Bytes offer = patterned_bytes(size, static_cast<std::uint8_t>(component * 16));
        offer[2] = component;
        // Differs from HOST_TOKEN, so a report that still carried the image's own token would be
        // noticed.
        offer[3] = 0x5E;
        return offer;
    }

    // One record of `length` bytes at `address`.
    static Bytes payload_of(std::uint32_t address, std::size_t length, std::uint8_t seed) {
        Bytes payload;
        append_le32(payload, address);
        // The length is stored in one byte, so a record takes at most 255 data bytes.
        payload.push_back(static_cast<std::uint8_t>(length));
        const Bytes data = patterned_bytes(length, seed);
        payload.insert(payload.end(), data.begin(), data.end());
        return payload;
    }

    // What was sent, as a short description per report: "c0" for offer
    // command 0, "o<component>" for an offer, "p<sequence>" for content.
    std::vector<std::string> traffic() const {
        // Sequence numbers start again at 1 for each stream, so "p1" can appear once after each
        // accepted offer.
        std::vector<std::string> list;
        for (const Output& out : recorder_.outputs) {
            if (out.bytes.size() == 61) {
                list.push_back("p" + std::to_string(read_le16(out.bytes, 3)));
            } else if (out.bytes[3] == 0xFF) {
                list.push_back("c" + std::to_string(out.bytes[1]));
            } else {
                list.push_back("o" + std::to_string(out.bytes[3]));
            }
        }
        return list;
    }

    void expect_one_report_out_one_in() const {
        std::string alternating;
        for (std::size_t i = 0; i < recorder_.outputs.size(); ++i) {
            alternating += "SR";
        }
        // Holds for runs without strays: each output, even one whose send failed, is followed by
        // exactly one read. A stray adds a further read, so the test with strays does not use this
        // helper.
        EXPECT_EQ(recorder_.order, alternating);
        for (const Output& out : recorder_.outputs) {
            EXPECT_EQ(out.timeout, EXCHANGE_TIMEOUT_MS);
        }
        for (ULONG timeout : recorder_.read_timeouts) {
            EXPECT_EQ(timeout, EXCHANGE_TIMEOUT_MS);
        }
        EXPECT_FALSE(recorder_.dirty_read_buffer) << "a response buffer was not zero-filled";
    }

    // The global pointer refers to this member. Assigning a new Recorder to it keeps the address,
    // so the pointer stays good from case to case.
    Recorder recorder_;
    DEVICE_CONTEXT context_;
    HID_TRANSPORT transport_;
    CFU_LINK link_;
    HID_REPORT_MAP map_;
    Bytes offers_[IMAGE_SLOT_COUNT];
    Bytes payloads_[IMAGE_SLOT_COUNT];
};

using UpdateTransaction = RecordedTest;

// One accepted slot from start to end. The records of 30 and 40 bytes are contiguous, so their 70
// bytes leave as packets of 52 and 18 between the offer and command 2.
TEST_F(UpdateTransaction, TheTypicalRunSendsExactlyTheseReports) {
    // The image is longer than the 16 bytes an offer report takes, so the test shows that the rest
    // stays behind.
    const Bytes offer = offer_for(0x01, 64);
    Bytes payload = payload_of(0x8000, 30, 0x30);
    const Bytes second = payload_of(0x8000 + 30, 40, 0x60);
    payload.insert(payload.end(), second.begin(), second.end());
    load_slot(0, offer, payload);
    // A success status other than zero. Returned as the result it can come from nowhere but the
    // last read, as the other reads return STATUS_SUCCESS.
    recorder_.script.end_of_list_read = static_cast<NTSTATUS>(0x0000000B);

    EXPECT_EQ(RunUpdateTransaction(&link_, map_), static_cast<NTSTATUS>(0x0000000B))
        << "the result is the status of offer command 2";

    ASSERT_EQ(recorder_.outputs.size(), 6u);
    EXPECT_EQ(recorder_.outputs[0].bytes, command(0));
    EXPECT_EQ(recorder_.outputs[1].bytes, command(1));
    EXPECT_EQ(recorder_.outputs[2].bytes, offered(offer)) << "16 of 64 bytes, token 0xAD";
    EXPECT_EQ(offers_[0][3], 0x5E) << "the image in the slot is not changed";

    Bytes first(61, 0), last(61, 0);
    first[0] = last[0] = kContentReportId;
    first[1] = 0x80;
    first[2] = 52;
    first[3] = 1;
    write_le32(first, 5, 0x8000);
    const Bytes a = patterned_bytes(30, 0x30), b = patterned_bytes(40, 0x60);
    // The data area starts at byte 9. The 30 bytes of the first record fill it up to byte 39, and
    // 22 of the second bring the packet to 52.
    std::copy(a.begin(), a.end(), first.begin() + 9);
    std::copy(b.begin(), b.begin() + 22, first.begin() + 39);
    last[1] = 0x40;
    last[2] = 18;
    last[3] = 2;
    write_le32(last, 5, 0x8000 + 52);
    std::copy(b.begin() + 22, b.end(), last.begin() + 9);
    EXPECT_EQ(recorder_.outputs[3].bytes, first);
    // Past the data length the area carries nothing the device may use;
    // only the meaningful bytes are compared.
    EXPECT_TRUE(
        std::equal(last.begin(), last.begin() + 9 + 18, recorder_.outputs[4].bytes.begin()));
    EXPECT_EQ(recorder_.outputs[4].bytes.size(), 61u);
    EXPECT_EQ(recorder_.outputs[5].bytes, command(2));
    expect_one_report_out_one_in();
}

// The arrange step runs after the recorder and context have been reset. It gets the fixture for
// loading slots and the script for the device's answers, and traffic is what must then have been
// sent.
struct SlotCase {
    const char* what;
    std::function<void(RecordedTest&, Script&)> arrange;
    std::vector<std::string> traffic;
};

TEST_F(UpdateTransaction, EachSlotIsOfferedOnceAndStreamedOnlyWhenAccepted) {
    // Slots that the cases fill: component 1, 2, 3 with payloads of 1, 2, 1 packets.
    const Bytes one_packet = payload_of(0x1000, 40, 0x01);
    // 90 bytes make packets of 52 and 38.
    const Bytes two_packets = payload_of(0x2000, 90, 0x02);
    const SlotCase cases[] = {
        {"all slots empty: offer commands 0, 1, 2 and nothing else",
         [](RecordedTest&, Script&) {},
         {"c0", "c1", "c2"}},
        {"three accepted slots in order",
         [&](RecordedTest& t, Script&) {
             t.load_slot(0, offer_for(1), one_packet);
             t.load_slot(1, offer_for(2), two_packets);
             t.load_slot(2, offer_for(3), one_packet);
         },
         {"c0", "c1", "o1", "p1", "o2", "p1", "p2", "o3", "p1", "c2"}},
        {"a rejected offer: the next slot is offered",
         [&](RecordedTest& t, Script& s) {
             t.load_slot(0, offer_for(1), one_packet);
             t.load_slot(1, offer_for(2), one_packet);
             s.offer_status[1] = 2;
         },
         {"c0", "c1", "o1", "o2", "p1", "c2"}},
        {"busy, skip and not-supported answers are no acceptance either",
         [&](RecordedTest& t, Script& s) {
             t.load_slot(0, offer_for(1), one_packet);
             t.load_slot(1, offer_for(2), one_packet);
             t.load_slot(2, offer_for(3), one_packet);
             // None of these three values is the accept status. Each slot is still offered, but no
             // content follows.
             s.offer_status = {{1, 3}, {2, 0}, {3, 0xFF}};
         },
         {"c0", "c1", "o1", "o2", "o3", "c2"}},
        {"an offer of 15 bytes is skipped without traffic; 16 is offered",
         [&](RecordedTest& t, Script&) {
             // One byte short of what an offer report needs, so not even the offer is sent.
             t.load_slot(0, offer_for(1, 15), one_packet);
             t.load_slot(1, offer_for(2, 16), one_packet);
         },
         {"c0", "c1", "o2", "p1", "c2"}},
        {"accepted without a payload, or with an empty one: no content",
         [&](RecordedTest& t, Script&) {
             t.load_slot(0, offer_for(1), {});
             t.load_slot(1, offer_for(2), one_packet);
             // Slot 1 keeps its payload size and loses the buffer, while slot 0 has a payload size
             // of 0. Either one is enough for no content to be sent, though both offers are
             // accepted.
             t.context_.PayloadBuffers[1] = nullptr;
         },
         {"c0", "c1", "o1", "o2", "c2"}},
        {"a refused second packet: no third, the next slot is still offered",
         [&](RecordedTest& t, Script& s) {
             // 150 bytes would make packets of 52, 52 and 46. The refusal of content packet 1,
             // counted from 0, means the third is never sent.
             t.load_slot(0, offer_for(1), payload_of(0x2000, 150, 0x03));
             t.load_slot(1, offer_for(2), one_packet);
             s.content_status[1] = 0x09;
         },
         {"c0", "c1", "o1", "p1", "p2", "o2", "p1", "c2"}},
        {"a content packet that gets no answer ends its stream",
         [&](RecordedTest& t, Script& s) {
             t.load_slot(0, offer_for(1), two_packets);
             // Output 3 is the first content packet: two commands and the offer come before it.
             s.unanswered = {3};
         },
         {"c0", "c1", "o1", "p1", "c2"}},
        {"a payload without a countable record sends no content",
         [&](RecordedTest& t, Script&) {
             t.load_slot(0, offer_for(1), {1, 2, 3});
         },
         {"c0", "c1", "o1", "c2"}},
        {"an unanswered offer is not accepted, though the last answer was",
         [&](RecordedTest& t, Script& s) {
             t.load_slot(0, offer_for(1), one_packet);
             t.load_slot(1, offer_for(2), one_packet);
             // Output 4 is the second offer, after two commands, the first offer and its one
             // packet. The last answer read carried status 0 for that packet.
             s.unanswered = {4};
         },
         {"c0", "c1", "o1", "p1", "o2", "c2"}},
        // Its answer may still come and would be taken for the next one's.
        {"an unanswered offer command: the commands go on, no offer is made",
         [&](RecordedTest& t, Script& s) {
             t.load_slot(0, offer_for(1), one_packet);
             s.unanswered = {0};
         },
         {"c0", "c1", "c2"}},
        // The accept read after an offer the device never took is an earlier
        // report's answer, and this offer's own may be still to come.
        {"an undelivered offer is not accepted, and no offer follows it",
         [&](RecordedTest& t, Script& s) {
             t.load_slot(0, offer_for(1), one_packet);
             t.load_slot(1, offer_for(2), one_packet);
             s.undelivered = {2};
         },
         {"c0", "c1", "o1", "c2"}},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both resets are needed. Leftover slots would be offered again in the next case, and the
        // fresh Recorder has no context until it is given one. The fixture's image copies may
        // stay, since no slot points at them any more.
        recorder_ = Recorder{};
        recorder_.context = &context_;
        std::memset(&context_, 0, sizeof(context_));
        c.arrange(*this, recorder_.script);
        // The result is STATUS_SUCCESS in all of these cases, since it is the status of command 2
        // alone. A rejected offer or a broken stream shows in the traffic and not in the result.
        EXPECT_EQ(RunUpdateTransaction(&link_, map_), STATUS_SUCCESS);
        EXPECT_EQ(traffic(), c.traffic);
        expect_one_report_out_one_in();
        for (const Output& out : recorder_.outputs) {
            if (out.bytes.size() == 17 && out.bytes[3] != 0xFF) {
                EXPECT_EQ(out.bytes[4], HOST_TOKEN);
            }
        }
    }
}

// Input reports that are not the answer being waited for: another report id,
// or a content response echoing another packet's sequence number. Each is
// passed over, and the exchange takes the answer that follows it.
TEST_F(UpdateTransaction, OnlyTheExchangesOwnAnswerCounts) {
    // The value goes to the byte where the exchange looks for its status: 13 for an offer, 5 for a
    // content packet. The echo fills bytes 1 and 2, low byte first.
    auto report = [](std::uint8_t id, std::size_t at, std::uint8_t value, std::uint16_t echo = 0) {
        Bytes bytes(17, 0);
        bytes[0] = id;
        bytes[1] = static_cast<std::uint8_t>(echo);
        bytes[2] = static_cast<std::uint8_t>(echo >> 8);
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* what;
        std::map<std::size_t, std::vector<Bytes>> strays;
        std::vector<std::string> traffic;
        std::size_t reads;
    };
    // The expected reads are one per output and one per stray: 4 + 2 and 6 + 2. Output 3 is the
    // packet with sequence number 1, so the first refusal has the right id with the wrong echo,
    // and the second the right echo under the wrong id.
    const Case cases[] = {
        {"accepts under the content response's id and a foreign id do not accept the offer",
         {{2, {report(0x22, 13, OFFER_STATUS_ACCEPT), report(0x30, 13, OFFER_STATUS_ACCEPT)}}},
         {"c0", "c1", "o1", "c2"},
         6},
        {"a refusal echoing another packet, or under the offer response's id, ends nothing",
         {{3, {report(0x22, 5, 0x09, 2), report(0x21, 5, 0x09, 1)}}},
         {"c0", "c1", "o1", "p1", "p2", "c2"},
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_ = Recorder{};
        recorder_.context = &context_;
        std::memset(&context_, 0, sizeof(context_));
        load_slot(0, offer_for(1), payload_of(0x2000, 90, 0x02));
        // The offer's own answer rejects it, the packets' own answers accept.
        recorder_.script.offer_status[1] = c.strays.count(2) != 0 ? 2 : OFFER_STATUS_ACCEPT;
        recorder_.script.strays = c.strays;
        EXPECT_EQ(RunUpdateTransaction(&link_, map_), STATUS_SUCCESS);
        EXPECT_EQ(traffic(), c.traffic);
        EXPECT_EQ(recorder_.read_timeouts.size(), c.reads);
        // Not an equality as in the other tests: a read that follows a passed-over report may be
        // given less than the full time-out, but never more.
        for (ULONG timeout : recorder_.read_timeouts) {
            EXPECT_LE(timeout, EXCHANGE_TIMEOUT_MS) << "a passed-over report restarts no clock";
        }
    }
}

TEST_F(UpdateTransaction, AFailedEndOfListIsTheResult) {
    load_slot(0, offer_for(1), payload_of(0x1000, 10, 1));
    // Output 4 is command 2, after two commands, one offer and one packet. The slot itself went
    // well, yet the run reports the failure.
    recorder_.script.unanswered = {4};
    EXPECT_EQ(RunUpdateTransaction(&link_, map_), kNoAnswer);
    EXPECT_EQ(traffic(), (std::vector<std::string>{"c0", "c1", "o1", "p1", "c2"}));
}

// ---- version query and publication

using VersionQuery = RecordedTest;

// Builds five header bytes and then eight per entry: version, filler, component id and two more
// filler bytes. Count and entries are separate so that a header can state a number other than what
// follows. Entry 0 has version 0x00010007 and id 0x10. The filler is not zero, so it would show if
// it were taken for a value.
Bytes version_report(std::uint8_t count, std::uint8_t revision_byte, std::size_t entries) {
    Bytes report = {kVersionReportId, count, 0xAA, 0xAA, revision_byte};
    for (std::size_t i = 0; i < entries; ++i) {
        append_le32(report, 0x00010000u * static_cast<std::uint32_t>(i + 1) + 7);
        report.push_back(0xBB);
        report.push_back(static_cast<std::uint8_t>(0x10 + i));
        report.push_back(0xCC);
        report.push_back(0xCC);
    }
    return report;
}

// The context holds the shared form, so the tests read it through the driver's own reader and
// compare a private copy.
FIRMWARE_VERSIONS read_context(const DEVICE_CONTEXT& context) {
    FIRMWARE_VERSIONS versions;
    ReadSharedFirmwareVersions(&context.FirmwareVersions, &versions);
    return versions;
}

TEST_F(VersionQuery, TheWorkedExampleIsKeptAndPublishedInOrder) {
    // The revision byte 0x12 gives revision 2, from its low four bits. Entry 0 starts at byte 5:
    // 01 02 03 04 is version 0x04030201, and its sixth byte, 0x10, is the id. Entry 1 starts at
    // byte 13 with 00 00 01 00, version 65536, and has id 0x20.
    recorder_.script.feature_report = {kVersionReportId,
                                       0x02,
                                       0x00,
                                       0x00,
                                       0x12,
                                       0x01,
                                       0x02,
                                       0x03,
                                       0x04,
                                       0x00,
                                       0x10,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x01,
                                       0x00,
                                       0x00,
                                       0x20,
                                       0x00,
                                       0x00};
    EXPECT_EQ(QueryFirmwareVersions(&link_, map_, &context_.FirmwareVersions), STATUS_SUCCESS);

    ASSERT_EQ(recorder_.feature_requests.size(), 1u);
    EXPECT_EQ(recorder_.feature_requests[0].size(), 61u) << "the slot's report length";
    EXPECT_EQ(recorder_.feature_requests[0][0], kVersionReportId);

    const FIRMWARE_VERSIONS versions = read_context(context_);
    EXPECT_EQ(versions.ComponentCount, 2);
    EXPECT_EQ(versions.ProtocolRevision, 2);
    EXPECT_EQ(versions.ComponentVersions[0], 0x04030201u);
    EXPECT_EQ(versions.ComponentVersions[1], 65536u);

    // The order is checked too: revision, count, then id and version for each component. The
    // component number in the names is two digits counted from 00.
    EXPECT_EQ(recorder_.writes, (std::vector<RegistryWrite>{{u"ProtocolRevision", 2},
                                                            {u"FwCount", 2},
                                                            {u"ComponentID00", 16},
                                                            {u"ComponentVersion00", 0x04030201u},
                                                            {u"ComponentID01", 32},
                                                            {u"ComponentVersion01", 65536u}}));
    EXPECT_EQ(recorder_.key_opens, 6u) << "one key per value";
    EXPECT_EQ(recorder_.key_closes, 6u);
    EXPECT_FALSE(recorder_.bad_key_request);
}

TEST_F(VersionQuery, RefusedReportsChangeNothingAndPublishNothing) {
    const FIRMWARE_VERSIONS held = [] {
        FIRMWARE_VERSIONS v{};
        v.ComponentCount = 1;
        v.ComponentIds[0] = 0x77;
        v.ProtocolRevision = 4;
        return v;
    }();
    // A revision that is not taken still returns STATUS_SUCCESS, because the report itself was
    // read. Only the failed read gives a failure. Telling the two apart therefore takes the stored
    // versions and not the status.
    const struct {
        const char* what;
        Bytes report;
        NTSTATUS feature_status;
        NTSTATUS result;
    } cases[] = {
        {"revision 3", version_report(1, 0x03, 1), STATUS_SUCCESS, STATUS_SUCCESS},
        {"revision 0", version_report(1, 0x00, 1), STATUS_SUCCESS, STATUS_SUCCESS},
        {"revision 0x15 is 5", version_report(1, 0x15, 1), STATUS_SUCCESS, STATUS_SUCCESS},
        {"the feature read fails", version_report(1, 0x02, 1), STATUS_DEVICE_NOT_CONNECTED,
         STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_ = Recorder{};
        recorder_.script.feature_report = c.report;
        recorder_.script.feature_status = c.feature_status;
        // Written anew for each case, so a change made by one case cannot hide in the next.
        WriteSharedFirmwareVersions(&context_.FirmwareVersions, &held);
        EXPECT_EQ(QueryFirmwareVersions(&link_, map_, &context_.FirmwareVersions), c.result);
        const FIRMWARE_VERSIONS now = read_context(context_);
        EXPECT_EQ(std::memcmp(&now, &held, sizeof(now)), 0);
        EXPECT_TRUE(recorder_.writes.empty());
        EXPECT_EQ(recorder_.key_opens, 0u);
    }
}

TEST_F(VersionQuery, CountZeroIsKeptButNotPublished) {
    // 0x84 gives revision 4. Two entries follow although the count is 0, and the id that stays 0
    // shows that they are not taken over.
    recorder_.script.feature_report = version_report(0, 0x84, 2);
    EXPECT_EQ(QueryFirmwareVersions(&link_, map_, &context_.FirmwareVersions), STATUS_SUCCESS);
    const FIRMWARE_VERSIONS versions = read_context(context_);
    EXPECT_EQ(versions.ComponentCount, 0);
    EXPECT_EQ(versions.ProtocolRevision, 4);
    EXPECT_EQ(versions.ComponentIds[0], 0);
    EXPECT_TRUE(recorder_.writes.empty());
}

TEST_F(VersionQuery, NineComponentsPublishTheFirstSeven) {
    // Nine entries need 5 + 9 * 8 = 77 bytes. The usual 61 hold exactly seven, so without the
    // longer report the test could not tell the limit of seven from a report that simply ended.
    map_.Slots[CfuVersionReport].ReportLength = 80;
    recorder_.script.feature_report = version_report(9, 0x02, 9);
    EXPECT_EQ(QueryFirmwareVersions(&link_, map_, &context_.FirmwareVersions), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.feature_requests.at(0).size(), 80u);
    EXPECT_EQ(read_context(context_).ComponentCount, 7);
    ASSERT_EQ(recorder_.writes.size(), 2u + 2u * 7u);
    EXPECT_EQ(recorder_.writes[1], (RegistryWrite{u"FwCount", 7}));
    // The seventh entry has version 7 * 0x00010000 + 7, which shows that the first seven entries
    // are kept and not the last.
    EXPECT_EQ(recorder_.writes.back(), (RegistryWrite{u"ComponentVersion06", 0x00070007u}));
}

TEST_F(VersionQuery, AFailedWriteDoesNotStopTheOthers) {
    recorder_.script.feature_report = version_report(2, 0x02, 2);
    // Counted from 0, write 0 is ProtocolRevision and write 3 is ComponentVersion00. These are the
    // two values absent from the list below, and the query still returns STATUS_SUCCESS.
    recorder_.script.key_open_fails = {0};
    recorder_.script.assign_fails = {3};
    EXPECT_EQ(QueryFirmwareVersions(&link_, map_, &context_.FirmwareVersions), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.writes, (std::vector<RegistryWrite>{{u"FwCount", 2},
                                                            {u"ComponentID00", 0x10},
                                                            {u"ComponentID01", 0x11},
                                                            {u"ComponentVersion01", 0x00020007u}}));
    EXPECT_EQ(recorder_.key_opens, 6u);
    // Six opens less the one that failed. The key whose assignment failed was open, so it has to
    // be closed as well.
    EXPECT_EQ(recorder_.key_closes, 5u) << "a key that did not open is not closed";
}

} // namespace
} // namespace hidcfu::cfu::testing
