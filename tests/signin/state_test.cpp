// The account service's view of the account as sign-in asks for it, and the free
// label backup that is sent only for the account signed in.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace quiltarium {
namespace {

using namespace testing;

using StateTest = BridgeTest;

// Each case queues a state answer naming cus_1, and queues a backup answer only when the body's
// owner is cus_1. An unexpected backup request would therefore draw the unscripted 599 answer. A
// different owner, a missing owner or a null owner must all fail with the retry message after the
// single state request.
TEST_F(StateTest, FreeLabelBackupOnlyForTheSignedInOwner) {
    signin::session(*bridge).token = prefix() + "held";
    struct {
        const char* body;
        bool sent;
    } cases[] = {
        {R"({"owner": "cus_2", "designs": ["d"]})", false},
        {R"({"designs": ["d"]})", false},
        {R"({"owner": null})", false},
        {R"({"owner": "cus_1", "designs": ["d"]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Drops the requests recorded by earlier cases so that the sent count below covers this
        // case alone.
        script->requests.clear();
        script->queue("state", answer(200, R"({"customer": "cus_1"})"));
        if (c.sent) script->queue("backup/free-labels", answer(200, R"({"saved": 1})"));
        const std::string failure = failure_of([&] {
            EXPECT_EQ(json_text(signin::backup_free_labels(*bridge, parse_json(c.body))),
                      R"({"saved": 1})");
        });
        const auto sent = script->sent();
        if (c.sent) {
            EXPECT_EQ(failure, "");
            ASSERT_EQ(sent.size(), 2u);
            // The backup goes out without its owner member: {"owner": "cus_1", "designs": ["d"]}
            // is sent as {"designs": ["d"]}.
            EXPECT_EQ(sent[1].body, R"({"designs": ["d"]})");
        } else {
            EXPECT_EQ(failure, "Account changed. Please retry backup.");
            EXPECT_EQ(sent.size(), 1u) << "only the account state was asked";
        }
    }
}

}  // namespace
}  // namespace quiltarium
