// GoogleTest helpers over the verifier: a test asserts a clean run with
//   EXPECT_TRUE(hidcfu::wdf::verifier::NoFindings());
// and on failure the message lists every finding with what and where.
#pragma once

#include <gtest/gtest.h>

#include "platform/wdf/verifier.h"

namespace hidcfu::wdf::verifier {

inline ::testing::AssertionResult NoFindings() {
    const auto list = findings();
    if (list.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << list.size() << " verifier finding(s):\n"
                                         << describe(list);
}

// Clears the verifier when a test starts and checks it is clean when the test
// ends; derive a fixture from it, or hold one in a test body.
class CleanVerifier {
public:
    CleanVerifier() { clear(); }
    ~CleanVerifier() { EXPECT_TRUE(NoFindings()); }
    CleanVerifier(const CleanVerifier&) = delete;
    CleanVerifier& operator=(const CleanVerifier&) = delete;
};

} // namespace hidcfu::wdf::verifier
