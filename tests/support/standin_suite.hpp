// A GoogleTest suite that shares one stand-in, on ports it chooses at its start,
// started before the suite's first test and stopped after its last. The service
// under test reaches it through the configuration of its installation
// (valid_config(key, standin().url())). A suite that needs other options hides
// SetUpTestSuite with its own, which calls start_standin(options).
//
//   class SigninE2e : public StandinSuite {
//       void SetUp() override { standin().reset(); standin().seed_account(...); }
//   };
#pragma once

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/standin_process.hpp"

namespace quiltarium::test_support {

class StandinSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() { start_standin(); }
    static void TearDownTestSuite() { standin_.reset(); }
    static StandinProcess& standin() { return *standin_; }

protected:
    static void start_standin(StandinOptions options = {}) {
        standin_ = std::make_unique<StandinProcess>(std::move(options));
    }

private:
    static inline std::unique_ptr<StandinProcess> standin_;
};

}  // namespace quiltarium::test_support
