// The framework host's books while a driver thread opens and closes keys of
// a device that is being removed: the removal deletes the device's objects
// while the driver closes its own, and however the two meet, every key the
// driver closed is the driver's release, never one left behind. Each round
// is one removal against a thread in the middle of its closes.
#include <string>

#include <gtest/gtest.h>

#include "platform/wdf/recording_device.h"
#include "platform/wdf/verifier_gtest.h"
#include "tests/stress/stress_support.h"
#include "tests/support/module_fixture.h"

namespace hidcfu::testing {
namespace {

constexpr int kRounds = 1500;

class KeyChurnTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        load_module(std::filesystem::path(HIDCFU_MODULE_DIR) / "stress_key_churn.so");
    }
};

TEST_F(KeyChurnTest, KeysClosedWhileTheDeviceIsRemovedAreNeverLeftBehind) {
    auto lower = std::make_shared<wdf::RecordingLowerDevice>();
    for (int round = 0; round < kRounds * stress::repeat_count(); ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const auto added = add_device(lower);
        ASSERT_EQ(added.status, STATUS_SUCCESS);
        // The thread churns from device add on; time cannot move while it
        // runs, so the removal comes at once, in the middle of its closes.
        ASSERT_TRUE(host().remove_device(added.device));
        ASSERT_TRUE(wdf::verifier::NoFindings());
    }
}

} // namespace
} // namespace hidcfu::testing
