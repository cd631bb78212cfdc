// The steps of the estimate and of a labeling step on their own, where a fault
// would hide behind the end-to-end tables: the grouping's keys, aliases and
// leftovers; which saved groups the scan asks about; the outcome a label result
// settles; and the step's attempts and pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "labeling/internal.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::testing {
namespace {

using namespace labeling::detail;

// Checks the labeling internals one table at a time: each test loops over its cases under
// SCOPED_TRACE so a failing row names itself, and compares the result of one call. views turns a
// list of strings into Fingerprints, which feed SelectedFiles. The grouping test runs Grouping
// over those selected files, a mutable alias object and the restored labels, then reads back the
// needed groups, the blocked count and the added aliases. The last three tests call asks_about,
// outcome_of and until_settled directly, the last with counting lambdas in place of real attempts
// and pauses.
Fingerprints views(const std::vector<std::string>& texts) { return Fingerprints(texts.begin(), texts.end()); }

// In the alias case, files a, b, c with known aliases c to K2 and b to K1 take K1, because b is
// the first file of the group with an alias. The entry for c is rewritten to K1 where it stands,
// and a is added after it.
TEST(Grouping, KeysAliasesAndLeftovers) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::vector<std::vector<std::string>> proposed;
        const char* aliases;   // as restored, before the grouping
        const char* restored;  // restored labels by key
        std::vector<std::string> blocked;
        const char* needed;    // key[files] of each group to label
        std::int64_t blocked_groups;
        const char* aliases_after;  // the known aliases in their place, then the added ones
    };
    // In the restored case b is listed as blocked, yet the count stays 0, so a group whose key is
    // restored is not counted as blocked. In the blocked case, the group {a, b} keyed a is counted
    // once and still aliases b to a.
    const Case cases[] = {
        {"repeats inside a proposed group are kept once", {"a", "b"}, {{"a", "a", "b", "a"}}, "{}", "{}", {},
         "a[a,b]", 0, R"({"a": "a", "b": "a"})"},
        {"the first known alias keys the group and the other is rewritten in place", {"a", "b", "c"},
         {{"a", "b", "c"}}, R"({"c": "K2", "b": "K1"})", "{}", {}, "K1[a,b,c]", 0,
         R"({"c": "K1", "b": "K1", "a": "K1"})"},
        {"groups of taken or unselected files add nothing", {"a"}, {{"a"}, {"a", "z"}, {"z"}}, "{}", "{}", {},
         "a[a]", 0, R"({"a": "a"})"},
        {"leftovers follow the items, once each", {"c", "a", "b", "a"}, {{"b"}}, "{}", "{}", {},
         "b[b] c[c] a[a]", 0, R"({"b": "b", "c": "c", "a": "a"})"},
        {"groups sharing a restored key are all labelled already", {"a", "b"}, {{"a"}, {"b"}},
         R"({"a": "K", "b": "K"})", R"({"K": {}})", {"b"}, "", 0, R"({"a": "K", "b": "K"})"},
        {"a blocked group is counted and the next one grouped", {"a", "b", "c"}, {{"a", "b"}, {"c"}}, "{}", "{}",
         {"a", "b"}, "c[c]", 1, R"({"a": "a", "b": "a", "c": "c"})"},
        {"nothing selected", {}, {{"a"}}, "{}", "{}", {}, "", 0, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fingerprints items = views(c.items);
        std::vector<Fingerprints> proposed;
        for (const auto& group : c.proposed) proposed.push_back(views(group));
        // Left mutable because Grouping may rewrite known aliases here, as the alias case expects
        // c to change from K2 to K1.
        json::object aliases = parse_json(c.aliases).as_object();
        const json::object restored = parse_json(c.restored).as_object();
        const std::unordered_set<std::string_view> blocked(c.blocked.begin(), c.blocked.end());

        SelectedFiles selected(items);
        Grouping grouping(selected, aliases, restored, blocked);
        // Files no proposed group took become one-file leftovers in item order. For example, items
        // c, a, b, a with only {b} proposed yield b[b] c[c] a[a], with a appearing once.
        grouping.group(items, proposed);

        std::string needed;
        for (const auto& group : grouping.needed()) {
            // Groups print as key[file,file] separated by single spaces, so an empty string means
            // nothing is left to label.
            needed += (needed.empty() ? "" : " ") + std::string(group.key) + "[";
            for (std::size_t i = 0; i < group.files.size(); ++i)
                needed += (i ? "," : "") + std::string(group.files[i]);
            needed += "]";
        }
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(grouping.blocked(), c.blocked_groups);
        // Starts from the aliases as Grouping left them. An added alias must name a file not
        // already present, so appending gives the whole map.
        json::object after = aliases;
        for (const auto& [file, key] : grouping.added_aliases()) {
            EXPECT_FALSE(after.contains(file)) << file;
            after[file] = key;
        }
        // Comparing the text also checks member order: rewritten aliases keep their place and
        // added ones come last.
        EXPECT_EQ(json_text(after), c.aliases_after);
    }
}

// Only three of the four texts differ, since a repeats. take succeeds only on the first call for a
// selected file, never for an unselected one, and taking does not remove a file from the
// selection.
TEST(SelectedFiles, CountsDifferentFilesAndTakesEachOnce) {
    const std::vector<std::string> texts = {"a", "b", "a", std::string(64, 'f')};
    const Fingerprints items = views(texts);
    SelectedFiles selected(items);
    EXPECT_EQ(selected.size(), 3u);
    EXPECT_TRUE(selected.contains(std::string(64, 'f')));
    EXPECT_FALSE(selected.contains("z"));
    EXPECT_TRUE(selected.take("a"));
    EXPECT_FALSE(selected.take("a"));
    EXPECT_FALSE(selected.take("z"));
    EXPECT_TRUE(selected.contains("a"));  // taken files stay selected
}

// The scan asks about a saved group only when its label may wait for this page.
TEST(ScanOfSavedDeliveries, AsksOnlyAboutFollowedUnconfirmedSelectedGroups) {
    const std::vector<std::string> texts = {"a", "b"};
    const Fingerprints items = views(texts);
    const SelectedFiles selected(items);
    const json::object handled_group = parse_json(R"({"files": ["a"], "delivery_protocol": 2, "server_key": "S"})").as_object();
    // A group is asked about only if all of these hold: delivery_protocol is numerically 2 (2.0
    // counts, the string "2" does not), server_key is non-empty, delivery_acknowledged is not
    // true, and every file is selected. The group with files [a, z] fails on z.
    struct Case {
        const char* group;
        bool asked;
    } cases[] = {
        {R"({"files": ["a", "b"], "delivery_protocol": 2, "server_key": "S"})", true},
        {R"({"files": ["a"], "delivery_protocol": 2.0, "server_key": "S", "delivery_acknowledged": false})", true},
        {R"({"files": ["a"], "delivery_protocol": 1, "server_key": "S"})", false},
        {R"({"files": ["a"], "delivery_protocol": "2", "server_key": "S"})", false},
        {R"({"files": ["a"], "server_key": "S"})", false},
        {R"({"files": ["a"], "delivery_protocol": 2, "server_key": "S", "delivery_acknowledged": true})", false},
        {R"({"files": ["a"], "delivery_protocol": 2, "server_key": ""})", false},
        {R"({"files": ["a"], "delivery_protocol": 2})", false},
        {R"({"files": ["a", "z"], "delivery_protocol": 2, "server_key": "S"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(asks_about(parse_json(c.group).as_object(), &handled_group, selected), c.asked);
    }
    // The recovery's own group is never asked about twice.
    EXPECT_FALSE(asks_about(handled_group, &handled_group, selected));
    // With nullptr as the handled group, the same object is asked about, since it meets every
    // other condition.
    EXPECT_TRUE(asks_about(handled_group, nullptr, selected));
}

// Which outcome a label result settles, where two of them could match.
TEST(StepOutcome, FirstMatchingOutcomeWins) {
    // Read together, the rows give a precedence. Delivered and complete beat any queue_state. A
    // failure with no_credit_used exactly true beats capacity. Capacity beats a charged failure or
    // pending. Pending counts as queued only when queue_state is present and not null.
    struct Case {
        const char* result;
        Outcome outcome;
    } cases[] = {
        {R"({"status": "pending", "queue_state": "waiting"})", Outcome::queued},
        {R"({"status": "pending", "queue_state": "paused"})", Outcome::queued},
        {R"({"status": "pending", "queue_state": 5})", Outcome::queued},
        {R"({"status": "pending", "queue_state": null})", Outcome::unsettled},
        {R"({"status": "pending"})", Outcome::unsettled},
        {R"({"status": "pending", "queue_state": "capacity"})", Outcome::capacity},
        {R"({"status": "failed", "queue_state": "capacity"})", Outcome::capacity},
        {R"({"status": "failed", "no_credit_used": true, "queue_state": "capacity"})", Outcome::failed},
        {R"({"status": "failed", "no_credit_used": true})", Outcome::failed},
        {R"({"status": "failed", "no_credit_used": 1})", Outcome::charged_failure},
        {R"({"status": "failed"})", Outcome::charged_failure},
        {R"({"status": "delivered", "queue_state": "capacity"})", Outcome::delivered},
        {R"({"status": "complete", "queue_state": "waiting"})", Outcome::complete},
        {R"({"status": "processing", "queue_state": "capacity"})", Outcome::capacity},
        {R"({"status": "processing"})", Outcome::unsettled},
        {R"({"status": 7})", Outcome::unsettled},
    };
    // A status such as 7 falls to unsettled without throwing. A no_credit_used of 1 is not true,
    // so that failure is charged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(outcome_of(parse_json(c.result).as_object()), c.outcome);
    }
    // Only a missing status throws; queue_state alone settles nothing.
    EXPECT_THROW(outcome_of(parse_json(R"({"queue_state": "waiting"})").as_object()), MissingMember);
}

// The step's attempts: a pause of one second after each one that did not settle,
// none after a settled one, and a failure passes on at once.
TEST(StepAttempts, PauseAfterEachUnsettledAttempt) {
    // At most 3 attempts are made here. In the never-settled case the fourth answer is never read,
    // and three pauses are recorded, including one after the last attempt.
    struct Case {
        const char* name;
        std::vector<const char*> attempts;  // "" not settled, "!" throws, else the answer
        std::optional<std::string> settled;
        int made;
        int pauses;
    } cases[] = {
        {"settled at once", {"1"}, "1", 1, 0},
        {"settled at the third", {"", "", "3"}, "3", 3, 2},
        {"never settled", {"", "", "", "4"}, std::nullopt, 3, 3},
        {"a failure ends the attempts", {"", "!", "3"}, std::nullopt, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int made = 0;
        std::vector<std::chrono::seconds> pauses;
        std::optional<json::value> settled;
        // Only UserError is caught, so the failure case ends with settled still empty, while any
        // other exception fails the test.
        try {
            settled = until_settled(
                3,
                [&]() -> std::optional<json::value> {
                    // at() throws out_of_range if more attempts are made than the case lists; this
                    // escapes the catch and fails the test.
                    const std::string_view attempt = c.attempts.at(made++);
                    if (attempt == "!") throw UserError("Account service unavailable");
                    if (attempt.empty()) return std::nullopt;
                    return parse_json(attempt);
                },
                [&](std::chrono::seconds pause) { pauses.push_back(pause); });
        } catch (const UserError&) {
        }
        EXPECT_EQ(settled ? std::optional<std::string>(json_text(*settled)) : std::nullopt, c.settled);
        EXPECT_EQ(made, c.made);
        // The number of pauses must match the unsettled attempts, and each pause must be exactly
        // one second.
        EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(c.pauses, std::chrono::seconds(1)));
    }
}

}  // namespace
}  // namespace quiltarium::testing
