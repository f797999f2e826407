// What the device tests share: a sink that records what the device sends up,
// report builders that read like the protocol, and a fixture that runs each
// test in virtual time with the test thread known to the clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "formats/offer.h"
#include "platform/win32/clock.h"
#include "sim/builtin_images.h"
#include "sim/cfu_device.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim::testing {

using platform::kNanosPerMilli;
using platform::Nanos;

inline constexpr Nanos ms(std::int64_t count) {
    return count * kNanosPerMilli;
}

struct Received {
    Nanos time = 0;
    std::vector<std::uint8_t> report;
    std::thread::id thread;
};

class RecordingSink final : public hid::InputReportSink {
public:
    void input_report(std::span<const std::uint8_t> report) override {
        const Nanos time = platform::now();
        auto world = platform::lock_world();
        received_.push_back({time, {report.begin(), report.end()}, std::this_thread::get_id()});
        arrived_.wake_all();
    }

    // Everything received once `count` reports are in or platform time
    // reaches `deadline`, whichever comes first.
    std::vector<Received> wait_for(std::size_t count, Nanos deadline) {
        auto world = platform::lock_world();
        while (received_.size() < count) {
            if (!platform::block(world, arrived_, deadline)) {
                break;
            }
        }
        return received_;
    }

    std::size_t count() {
        auto world = platform::lock_world();
        return received_.size();
    }

private:
    std::vector<Received> received_;
    platform::WaitList arrived_;
};

// Layout of the default CFU report set: offer 0x25, content 0x20,
// offer response 0x25, content response 0x22, version 0x20.
inline const hid::CfuReportLayout kLayout{};

using formats::OfferFields;

inline std::vector<std::uint8_t> offer_report(const OfferFields& fields) {
    const auto body = formats::encode_offer(fields);
    std::vector<std::uint8_t> report{kLayout.offer_id};
    report.insert(report.end(), body.begin(), body.end());
    return report;
}

inline std::vector<std::uint8_t> information_report(std::uint8_t code, std::uint8_t token = 0xAD) {
    return offer_report(
        {.segment_number = code, .component_id = kOfferInformationId, .token = token});
}

// A firmware offer in the protocol revision the headset speaks (its config's
// default), as a host that read the version report would make it.
inline OfferFields offer_of(std::uint8_t component, std::uint32_t version) {
    return {.component_id = component, .version_raw = version, .protocol_revision = 2};
}

// Packet data is a function of the address, so a byte that lands anywhere
// but its own address shows in the committed image.
inline std::uint8_t data_at(std::uint32_t address) {
    return static_cast<std::uint8_t>((address * 7u) ^ (address >> 8));
}

inline std::vector<std::uint8_t> content_report(std::uint8_t flags, std::uint8_t length,
                                                std::uint16_t sequence, std::uint32_t address) {
    std::vector<std::uint8_t> report(61, 0);
    report[0] = kLayout.content_id;
    report[1] = flags;
    report[2] = length;
    write_le16(report, 3, sequence);
    write_le32(report, 5, address);
    for (std::size_t i = 0; i < length && i < kContentDataMax; ++i) {
        report[9 + i] = data_at(address + static_cast<std::uint32_t>(i));
    }
    return report;
}

inline std::vector<std::uint8_t> expected_data(std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < size; ++i) {
        data.push_back(data_at(address + static_cast<std::uint32_t>(i)));
    }
    return data;
}

// The typical device: components 0x10 at 1.0.0.5 and 0x20 at 2.0.0.1.
inline DeviceConfig headset() {
    DeviceConfig config;
    config.name = "headset";
    config.vendor_id = 0x1209;
    config.product_id = 0x0001;
    config.version_number = 0x0100;
    config.components = {{0x10, 0x01000005, 0, {0xAA, 0xBB}}, {0x20, 0x02000001, 1, {}}};
    return config;
}

class SimDevice : public ::testing::Test {
protected:
    void SetUp() override { platform::reset_clock(platform::ClockMode::virtual_time); }
    void TearDown() override {
        if (device_) {
            device_->attach(nullptr);
        }
        device_.reset();
    }

    CfuDevice& start(DeviceConfig config, DeviceEvents events = {}) {
        device_ = std::make_unique<CfuDevice>(std::move(config), std::move(events));
        device_->attach(&sink_);
        return *device_;
    }

    // Sends one output report and returns the answer that follows within
    // `patience` (none if nothing came).
    std::optional<Received> exchange(const std::vector<std::uint8_t>& report,
                                     Nanos patience = ms(6000)) {
        const std::size_t before = sink_.count();
        EXPECT_EQ(device_->set_output_report(report), STATUS_SUCCESS);
        const auto received = sink_.wait_for(before + 1, platform::now() + patience);
        if (received.size() <= before) {
            return std::nullopt;
        }
        return received[before];
    }

    // The status byte of an offer response or a content response.
    static std::uint8_t offer_status_of(const Received& answer) { return answer.report[13]; }
    static std::uint8_t reason_of(const Received& answer) { return answer.report[9]; }
    static std::uint8_t content_status_of(const Received& answer) { return answer.report[5]; }

    std::uint8_t offer(const OfferFields& fields) {
        const auto answer = exchange(offer_report(fields));
        EXPECT_TRUE(answer.has_value());
        return answer ? offer_status_of(*answer) : 0xEE;
    }
    std::uint8_t packet(std::uint8_t flags, std::uint8_t length, std::uint16_t sequence,
                        std::uint32_t address) {
        const auto answer = exchange(content_report(flags, length, sequence, address));
        EXPECT_TRUE(answer.has_value());
        return answer ? content_status_of(*answer) : 0xEE;
    }

    std::vector<std::uint8_t> read_version(std::size_t length = 61) {
        std::vector<std::uint8_t> report(length, 0);
        report[0] = kLayout.version_id;
        EXPECT_EQ(device_->get_feature(report), STATUS_SUCCESS);
        return report;
    }

    std::unique_ptr<CfuDevice> device_;
    RecordingSink sink_;
};

} // namespace hidcfu::sim::testing
