// The request a lower device receives: one completion only, information
// within the buffer, and the cancellation hand-over between a device that
// keeps a request and whoever cancels it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/wdf/lower_device.h"
#include "platform/wdf/verifier_gtest.h"

namespace hidcfu::wdf {
namespace {

using verifier::FindingKind;

class IoRequestTest : public ::testing::Test {
protected:
    void SetUp() override { verifier::clear(); }

    std::shared_ptr<IoRequest> read_request(std::vector<std::uint8_t>& buffer) {
        IoRequest::Params params;
        params.type = IoType::read;
        params.output = buffer;
        params.origin = "test read";
        return IoRequest::create(params, [this](IoRequest&) { ++completions_; });
    }

    int completions_ = 0;
};

TEST_F(IoRequestTest, CompletesOnceAndWithinItsBuffer) {
    std::vector<std::uint8_t> buffer(4);
    auto request = read_request(buffer);
    EXPECT_EQ(request->status(), STATUS_PENDING);

    EXPECT_TRUE(request->complete(STATUS_SUCCESS, 9));
    EXPECT_EQ(request->information(), 4u) << "clamped to the buffer";
    EXPECT_FALSE(request->complete(STATUS_UNSUCCESSFUL, 1));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(completions_, 1);

    ASSERT_EQ(verifier::findings().size(), 2u);
    EXPECT_EQ(verifier::findings(FindingKind::information_exceeds_buffer).size(), 1u);
    const auto twice = verifier::findings(FindingKind::request_completed_twice);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].where, "test read");
    verifier::clear();
}

TEST_F(IoRequestTest, CancellationHandOver) {
    std::vector<std::uint8_t> buffer(4);

    // Cancelled while the device holds it: the routine ends it, and the
    // device learns it must not.
    auto held = read_request(buffer);
    ASSERT_TRUE(held->set_cancel_routine([](IoRequest& r) { r.complete(STATUS_CANCELLED); }));
    EXPECT_TRUE(held->cancel());
    EXPECT_EQ(held->status(), STATUS_CANCELLED);
    EXPECT_FALSE(held->clear_cancel_routine());

    // Cancelled before the device could keep it: it may not keep it.
    auto early = read_request(buffer);
    EXPECT_TRUE(early->cancel());
    EXPECT_TRUE(early->is_cancel_requested());
    EXPECT_FALSE(early->set_cancel_routine([](IoRequest& r) { r.complete(STATUS_CANCELLED); }));
    EXPECT_FALSE(early->is_completed());
    early->complete(STATUS_CANCELLED);

    // The device took it back first: a cancellation then runs nothing and the
    // device completes it itself.
    auto taken_back = read_request(buffer);
    bool routine_ran = false;
    ASSERT_TRUE(taken_back->set_cancel_routine([&](IoRequest&) { routine_ran = true; }));
    EXPECT_TRUE(taken_back->clear_cancel_routine());
    EXPECT_TRUE(taken_back->cancel());
    EXPECT_FALSE(routine_ran);
    EXPECT_TRUE(taken_back->complete(STATUS_SUCCESS, 2));

    // A completed request cannot be cancelled.
    EXPECT_FALSE(taken_back->cancel());
    EXPECT_EQ(completions_, 3);
    EXPECT_TRUE(verifier::NoFindings());
}

} // namespace
} // namespace hidcfu::wdf
