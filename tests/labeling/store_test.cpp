// The job store file and the delivery checkpoint: the exact text of jobs.json,
// order across restarts, the refusal of a store that is not JSON, damaged records
// that fail only the operation meeting them, and delivery_receipt's table.
#include "support.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::testing {
namespace {

using StoreTest = LabelingTest;

// The record begun first must come out first in the written file and again after a restart. The
// later edit to the second run's file name checks that non-ASCII text is escaped, so the whole
// store stays one ASCII line.
TEST_F(StoreTest, WritesOneAsciiLineAndKeepsOrderAcrossRestarts) {
    const std::string first = begin_run({fp("a")});
    const std::string second = begin_run({fp("b")});
    // group returns a reference into the in-memory record, so this edit reaches the file only
    // through the persist call that follows.
    group(second, 0)["file_name"] = "Ros\xC3\xA9 \xF0\x9F\x8C\xB9.pes";  // é and U+1F339
    labeling::persist(*bridge);
    const std::string text = store_text();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The cast matters because plain char may be signed: a byte at or above 0x80 would then
    // compare as negative and pass a bare `c < 0x80`.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(text.find(R"("file_name": "Ros\u00e9 \ud83c\udf39.pes")"), std::string::npos) << text;
    // The prefix length is 2 for the opening brace and quote, then the id, then 4 for quote,
    // colon, space and brace. The file must therefore open with the first run's id as its first
    // key.
    EXPECT_EQ(text.substr(0, 2 + first.size() + 4), "{\"" + first + "\": {");
    EXPECT_NE(text.find(R"(, "keys": [")"), std::string::npos);
    // Where the store it replaced stays as jobs.tmp (for the next write to go over),
    // that is a whole earlier store.
    if (std::filesystem::exists(account / "jobs.tmp"))
        EXPECT_TRUE(parse_json(read_text(account / "jobs.tmp")).is_object());

    // After a restart the two come back in order, unchanged, and a new one is third.
    restart();
    // Exactly two records means the reload neither dropped nor duplicated a run.
    ASSERT_EQ(labeling::store(*bridge).jobs.size(), 2u);
    EXPECT_EQ(labeling::store(*bridge).jobs.begin()->key(), first);
    // Serializing the reloaded records must reproduce the file text exactly, so loading and
    // writing agree on order, escapes and spacing.
    EXPECT_EQ(json_text(labeling::store(*bridge).jobs), text);
    const std::string third = begin_run({fp("c")});
    // end() - 1 is the last member, so a run begun after the reload is appended behind the records
    // that were read back.
    EXPECT_EQ((labeling::store(*bridge).jobs.end() - 1)->key(), third);
    // Both texts lose their last character, the closing brace. The new file must then start with
    // the old text unchanged, with the third run added only where that brace stood.
    EXPECT_EQ(store_text().substr(0, text.size() - 1), text.substr(0, text.size() - 1));
}

// The bytes of jobs.json, pinned: a store read at start and written again comes out
// byte for byte as it was, whatever its records hold.
TEST_F(StoreTest, WritesTheStoreByteForByte) {
    // The text mixes escapes (quote, backslash, tab, a control character, a raw 0x7f byte) with
    // numbers written as a fraction, with exponents, as 2.0, and at the int64 minimum and uint64
    // maximum. It also holds null, empty nested containers, an object as owner and optional group
    // members, and each must come back unchanged.
    const std::string file =
        R"({"0f8e6a54-8a41-4c6e-9b1a-5a8a6d3c2b10": {"id": "0f8e6a54-8a41-4c6e-9b1a-5a8a6d3c2b10", )"
        R"("owner": "cus_1", "keys": ["k1", "k2"], "groups": [{"key": "k1", "files": ["f1", "f2"], )"
        R"("file_name": "Ros\u00e9 \ud83c\udf39 \"q\" back\\slash\ttab\u0001)" "\x7f" R"(/.pes", )"
        R"("delivery_protocol": 2, "server_key": "S1", "delivery_pending": false, "delivery_acknowledged": true}, )"
        R"({"key": "k2", "files": []}], "position": 1, "status": "active", )"
        R"("requests": {"0": "abcdef01-2345-6789-0abc-def012345678"}, "cancel_answer": {"error": null, )"
        R"("ratio": 0.1, "big": 1e+16, "small": 1e-05, "whole": 2.0, "n": -9223372036854775808, )"
        R"("u": 18446744073709551615, "nested": [[], {}]}}, "second": {"id": "second", )"
        R"("owner": {"org": "o_2"}, "keys": [], "groups": [], "position": 0, "status": "completed", "requests": {}}})";
    // The file is written before the restart so that the new Bridge loads this text rather than
    // anything held in memory.
    write_text(jobs_file(), file);
    restart();
    // Persisting without any change forces a write, so the comparison checks the writer and not
    // merely that the file was left alone.
    labeling::persist(*bridge);
    EXPECT_EQ(store_text(), file);

    // A run begun and stepped here is written in the same form, after the others.
    const std::string id = begin_run({fp("a")});
    // Queuing one complete result before the step makes the single group settle, moving position
    // to 1 and status to completed.
    queue("label", R"({"status": "complete", "key": "K", "saved": {}})");
    // The extra member is merged into the step body; its non-ASCII name must appear escaped in the
    // store.
    step_at(id, 0, json::object{{"file_name", "r\xC3\xA9.pes"}});
    // The request id is generated during the step, so it is read back from the record instead of
    // being predicted.
    const std::string request = std::string(job(id).at("requests").at("0").as_string());
    // The result carried no delivery_protocol, so the group gains only file_name and none of the
    // delivery members.
    EXPECT_EQ(store_text(), file.substr(0, file.size() - 1) + ", \"" + id + "\": {\"id\": \"" + id +
                                "\", \"owner\": \"cus_1\", \"keys\": [\"" + fp("a") +
                                "\"], \"groups\": [{\"key\": \"" + fp("a") + "\", \"files\": [\"" + fp("a") +
                                "\"], \"file_name\": \"r\\u00e9.pes\"}], \"position\": 1, \"status\": "
                                "\"completed\", \"requests\": {\"0\": \"" + request + "\"}}}");
}

TEST_F(StoreTest, StoreThatIsNotJsonStopsTheStartAndStaysAsItIs) {
    // The four texts are a truncated object, valid JSON that is not an object, plain words and an
    // empty file.
    for (const std::string bad : {"{\"a\": ", "[1, 2]", "not json", ""}) {
        SCOPED_TRACE(bad);
        write_text(jobs_file(), bad);
        // A fresh Bridge is used rather than restart(), because restart opens the store itself and
        // the failure must be caught here.
        auto restarted = make_test_bridge(account, script, test.seams);
        const std::string message = failure_of([&] { labeling::open_job_store(*restarted); });
        EXPECT_NE(message.find("jobs.json"), std::string::npos) << message;
        // A failed open must neither clear nor rewrite the file.
        EXPECT_EQ(store_text(), bad);
    }
}

TEST_F(StoreTest, DamagedRecordsFailOnlyTheOperationThatMeetsThem) {
    const std::string good = begin_run({fp("a")});
    const std::string id = "0f8e6a54-8a41-4c6e-9b1a-5a8a6d3c2b10";
    // Each record breaks a different rule: it is not an object; keys is not an array; a file is a
    // number; position is a boolean; position 5 lies past the only group; server_key and a request
    // id are numbers; status is null and requests is an array.
    const std::string damaged_records[] = {
        R"("oops")",
        R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": "k", "groups": [], "position": 0, "status": "active", "requests": {}})",
        R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": ["k"], "groups": [{"key": "k", "files": [1]}], "position": 0, "status": "active", "requests": {}})",
        R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": ["k"], "groups": [{"key": "k", "files": ["f"]}], "position": true, "status": "active", "requests": {}})",
        R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": ["k"], "groups": [{"key": "k", "files": ["f"]}], "position": 5, "status": "active", "requests": {}})",
        R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": ["k"], "groups": [{"key": "k", "files": ["f"], "server_key": 7}], "position": 0, "status": "active", "requests": {"0": 1}})",
        R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": ["k"], "groups": [{"key": "k", "files": ["f"]}], "position": 0, "status": null, "requests": []})",
    };
    // The good run's record is serialized once and spliced into every file, so only the damaged
    // record differs between rounds.
    const std::string good_text = json_text(labeling::store(*bridge).jobs.at(good));
    // Clearing the recorded requests lets the hosted_paths check below see only what this round
    // sent.
    script->requests.clear();
    for (const std::string& record : damaged_records) {
        SCOPED_TRACE(record);
        const std::string file = "{\"" + good + "\": " + good_text + ", \"" + id + "\": " + record + "}";
        write_text(jobs_file(), file);
        restart();
        // Every operation that looks a job up by id is tried against the damaged record, and each
        // must throw a refusal.
        for (const auto& run : std::vector<std::function<void()>>{
                 [&] { step_at(id, 0); },
                 [&] { labeling::cancel(*bridge, json::object{{"job", id}}); },
                 [&] { labeling::acknowledge_delivery(*bridge, json::object{{"job", id}, {"position", 0}, {"owner", "cus_1"}}); },
                 [&] { labeling::assess(*bridge, json::object{{"items", json::array{"f"}}, {"recoverQueueJob", id}}); }}) {
            const std::string message = failure_of(run);
            EXPECT_TRUE(message.find("damaged") != std::string::npos ||
                        message == "Label delivery does not belong to this account")
                << message;
        }
        // None of the failed operations rewrote the store.
        EXPECT_EQ(store_text(), file);
        EXPECT_TRUE(hosted_paths().empty());
        // The account state lists what it can (its jobs are written from the
        // store), and the other run goes on.
        JsonWriter jobs;
        // Listing the account's jobs must not throw, even with a damaged record in the store.
        EXPECT_NO_THROW(labeling::write_owner_jobs(*bridge, signin::hosted_state(*bridge).at("customer"), jobs));
        queue("label", R"({"status": "complete", "key": "K", "saved": {}})");
        EXPECT_EQ(json_text(step_at(good, 0).at("status")), R"("completed")");
        // The good run's step rewrote the store, and the damaged record's text was carried over
        // verbatim.
        EXPECT_NE(store_text().find(record), std::string::npos);
        script->requests.clear();
    }
}

// delivery_receipt over one result: what the group and requests become, whether a
// receipt comes back, whether the file is written.
TEST_F(StoreTest, DeliveryReceiptTable) {
    // Each case gives one result and what must follow from it. An empty group_after means the
    // group keeps only key and files, and a null request_id means requests must stay as they were.
    struct Case {
        const char* result;
        const char* group_after;  // the group's members after the key and files
        bool receipt;
        bool written;
        const char* request_id = nullptr;  // stored under "0" afterwards
    };
    // The cases cover a missing protocol or protocol 1, pending results that are not leased, a
    // leased one whose braced upper-case id is stored in lower-case hyphenated form, protocol 2.0
    // taken as 2, and a string "false" not taken as a boolean.
    const Case cases[] = {
        {R"({"status": "complete", "delivery_protocol": 1, "key": "S"})", "", false, false},
        {R"({"status": "complete", "key": "S"})", "", false, false},
        {R"({"status": "pending", "queue_state": "capacity", "delivery_protocol": 2, "key": "S"})", "", false, false},
        {R"({"status": "pending", "queue_state": "odd", "delivery_protocol": 2, "key": "S"})", "", false, false},
        {R"({"status": "pending", "delivery_protocol": 2, "key": "S"})", "", false, false},
        {R"({"status": "pending", "queue_state": "leased", "delivery_protocol": 2, "key": "S", "request_id": "{ABCDEF01234567890ABCDEF012345678}"})",
         R"(, "delivery_protocol": 2, "server_key": "S")", false, false, "abcdef01-2345-6789-0abc-def012345678"},
        {R"({"status": "complete", "delivery_protocol": 2.0, "key": "S", "acknowledgment_required": true})",
         R"(, "delivery_protocol": 2, "server_key": "S", "delivery_pending": true)", true, false},
        {R"({"status": "complete", "delivery_protocol": 2, "key": "S"})", R"(, "delivery_protocol": 2, "server_key": "S")", false, false},
        {R"({"status": "delivered", "delivery_protocol": 2, "key": "S", "acknowledgment_required": false})",
         R"(, "delivery_protocol": 2, "server_key": "S", "delivery_pending": false, "delivery_acknowledged": true)", false, true},
        {R"({"status": "delivered", "delivery_protocol": 2, "key": "S", "acknowledgment_required": true})",
         R"(, "delivery_protocol": 2, "server_key": "S")", false, false},
        {R"({"status": "complete", "delivery_protocol": 2, "key": "S", "acknowledgment_required": "false"})",
         R"(, "delivery_protocol": 2, "server_key": "S")", false, false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // The counter gives each case its own fingerprint (x1, x2, …), so each begin_run makes a
        // fresh job.
        const std::string file = fp("x" + std::to_string(++run));
        const std::string id = begin_run({file});
        const std::string before = store_text();
        const std::string request_before = json_text(job(id).at("requests"));
        // job(id) passes the live record, so whatever delivery_receipt changes shows through
        // group(id, 0) below.
        const auto receipt = labeling::delivery_receipt(*bridge, job(id), 0, js(c.result).as_object());
        EXPECT_EQ(json_text(group(id, 0)), R"({"key": ")" + file + R"(", "files": [")" + file + "\"]" + c.group_after + "}");
        EXPECT_EQ(receipt.has_value(), c.receipt);
        if (receipt) {
            EXPECT_EQ(json_text(*receipt), R"({"job": ")" + id + R"(", "position": 0, "owner": "cus_1", "key": "S"})");
        }
        // This compares the file text, so a case that changes only memory, such as the leased one,
        // must report false.
        EXPECT_EQ(store_text() != before, c.written);
        EXPECT_EQ(json_text(job(id).at("requests")),
                  c.request_id ? R"({"0": ")" + std::string(c.request_id) + "\"}" : request_before);
    }
    // A request id that is not a UUID: the canonical form's refusal; the protocol
    // mark stays in memory and nothing else happens.
    const std::string id = begin_run({fp("y")});
    EXPECT_EQ(failure_of([&] {
                  labeling::delivery_receipt(*bridge, job(id), 0,
                                             js(R"({"status": "complete", "delivery_protocol": 2, "request_id": "nope", "key": "S"})").as_object());
              }),
              "Invalid id");
    // delivery_protocol had already been set on the group before the id was refused, and it stays,
    // without a server_key.
    EXPECT_EQ(json_text(group(id, 0)), R"({"key": ")" + fp("y") + R"(", "files": [")" + fp("y") + R"("], "delivery_protocol": 2})");
}

}  // namespace
}  // namespace quiltarium::testing
