// A GoogleTest suite that shares one stand-in on the build's configured port (the
// address the service under test is built for), started before the suite's first
// test and stopped after its last. A suite that needs other options hides
// SetUpTestSuite with its own, which calls start_standin(options).
//
//   class SigninE2e : public StandinSuite {
//       void SetUp() override { standin().reset(); standin().seed_account(...); }
//   };
//
// Register such a test with add_e2e_test(... STANDIN): one test at a time holds the port.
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
        options.port = StandinProcess::configured_port();
        standin_ = std::make_unique<StandinProcess>(std::move(options));
    }

private:
    static inline std::unique_ptr<StandinProcess> standin_;
};

}  // namespace quiltarium::test_support
