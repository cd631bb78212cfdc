// Labeling runs: begin, the step's outcome table and its retries, the request id
// written before the first hosted call, file names, cancel and the delivery
// acknowledgement, and the loopback routes' refusals of bad bodies.
#include "support.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::testing {
namespace {

using RunTest = LabelingTest;

// Builds one estimate for the given files and returns its quote text. The queued restore answer
// restores nothing and gives no aliases, so every file stays pending and is charged. Each call
// uses up one scripted restore answer, so it must be queued again before every assess.
std::string quote_for(RunTest& t, const std::vector<std::string>& files) {
    json::array items;
    for (const std::string& f : files) items.emplace_back(f);
    // Without this answer the assess call would have no scripted restore reply for the hosted
    // restore lookup.
    t.queue("restore", R"({"restored": {}, "aliases": {}})");
    return std::string(parsed(labeling::assess(*t.bridge, json::object{{"items", items}})).at("quote").as_string());
}

// The quote covers two pending files, so it needs two credits; each refusal below changes one
// thing in the account state and keeps the rest.
TEST_F(RunTest, BeginChecksCreditsOwnerAndReview) {
    const std::string quote = quote_for(*this, {fp("a"), fp("b")});
    // One credit for two files: begin refuses before it creates anything.
    set_state(R"({"customer": "cus_1", "available": 1})");
    EXPECT_EQ(failure_of([&] { labeling::begin(*bridge, json::object{{"quote", quote}}); }),
              "Not enough organization credits");
    // A blocked label failure that names one of the quoted files makes begin refuse, even with
    // enough credits.
    set_state(R"({"customer": "cus_1", "available": 2, "label_failures": [{"blocked": true, "files": [")" + fp("b") + R"("]}]})");
    EXPECT_EQ(failure_of([&] { labeling::begin(*bridge, json::object{{"quote", quote}}); }),
              "A design in this selection needs review. Please refresh the estimate.");
    // A customer other than the one the estimate was made for gets the same answer as an unknown
    // quote.
    set_state(R"({"customer": "cus_2", "available": 2})");
    EXPECT_EQ(failure_of([&] { labeling::begin(*bridge, json::object{{"quote", quote}}); }),
              "Please refresh the labeling estimate");
    // None of the three refusals writes the store: begin creates jobs.json only after every check
    // has passed.
    EXPECT_FALSE(std::filesystem::exists(jobs_file()));

    set_state(R"({"customer": "cus_1", "available": 2})");
    // Beginning twice from one quote gives two separate runs, so begin does not use up the quote.
    const json::value first = labeling::begin(*bridge, json::object{{"quote", quote}});
    const json::value second = labeling::begin(*bridge, json::object{{"quote", quote}});
    EXPECT_NE(first.at("job"), second.at("job"));
    const std::string id(first.at("job").as_string());
    // By default each pending file becomes its own group, keyed by the file. A new run starts at
    // position 0, active, with no request ids yet.
    EXPECT_EQ(json_text(parse_json(store_text()).at(id)),
              R"({"id": ")" + id + R"(", "owner": "cus_1", "keys": [")" + fp("a") + R"(", ")" + fp("b") +
                  R"("], "groups": [{"key": ")" + fp("a") + R"(", "files": [")" + fp("a") + R"("]}, {"key": ")" +
                  fp("b") + R"(", "files": [")" + fp("b") + R"("]}], "position": 0, "status": "active", "requests": {}})");

    // After a restart the quotes are gone.
    labeling::store(*bridge).quotes.clear();
    // Quotes live only in memory, so clearing them has the same effect as a restart: the next
    // begin must ask for a fresh estimate.
    EXPECT_EQ(failure_of([&] { labeling::begin(*bridge, json::object{{"quote", quote}}); }),
              "Please refresh the labeling estimate");
}

// Quotes are kept for the latest few estimates of each owner; a run started from
// one has the groups the estimate answered, fingerprints or any other file text.
TEST_F(RunTest, OnlyTheLatestQuotesOfAnOwnerAreKept) {
    // The `<=` makes PER_OWNER + 1 estimates for the first customer, one more than the book keeps
    // for an owner.
    std::vector<std::string> quotes;
    for (std::size_t i = 0; i <= labeling::QuoteBook::PER_OWNER; ++i)
        quotes.push_back(quote_for(*this, {fp("q" + std::to_string(i))}));
    // One estimate by a second customer. It shows whether trimming is counted per owner or across
    // all owners.
    set_state(R"({"customer": "cus_2", "available": 10})");
    const std::string other = quote_for(*this, {fp("other")});
    set_state(R"({"customer": "cus_1", "available": 10})");
    // The count is PER_OWNER for the first customer after its oldest quote was dropped, plus one
    // for the other customer. Trimming one owner leaves other owners' quotes alone.
    EXPECT_EQ(labeling::store(*bridge).quotes.size(), labeling::QuoteBook::PER_OWNER + 1);
    // The oldest quote of the first customer is the one that was dropped.
    EXPECT_EQ(failure_of([&] { labeling::begin(*bridge, json::object{{"quote", quotes[0]}}); }),
              "Please refresh the labeling estimate");
    // Every remaining quote still starts a run. Begin does not consume quotes, so each one can be
    // used in turn.
    for (std::size_t i = 1; i < quotes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NO_THROW(labeling::begin(*bridge, json::object{{"quote", quotes[i]}}));
    }
    set_state(R"({"customer": "cus_2", "available": 10})");
    // The other customer's quote survived even though the first customer made more estimates after
    // it.
    EXPECT_NO_THROW(labeling::begin(*bridge, json::object{{"quote", other}}));
    set_state(R"({"customer": "cus_1", "available": 10})");

    // `upper` is 64 characters with one uppercase letter. It goes through as file text that is not
    // a fingerprint, next to the plain text "x".
    const std::string a = fp("a"), upper = std::string(63, 'a') + "B";
    // Each case gives the items, the explicit groups passed to assess, and whether the restore
    // answer carries an alias.
    const struct {
        const char* name;
        json::array items;
        json::value groups;
        const char* aliases;
    } cases[] = {
        {"fingerprints with an alias", json::array{a, fp("b"), fp("c")}, json::array{json::array{fp("c"), fp("b")}},
         R"({"b": "K"})"},
        {"other file texts", json::array{"x", upper, a}, json::array{json::array{upper, "x"}}, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string aliases = c.aliases;
        // The table only marks that an alias is present. The alias is keyed by fp("b"), the
        // fingerprint that is actually quoted.
        if (aliases != "{}") aliases = R"({")" + fp("b") + R"(": "K"})";
        queue("restore", R"({"restored": {}, "aliases": )" + aliases + "}");
        // The groups are passed explicitly. The run must keep the grouping the estimate answered,
        // not the default of one file per group.
        const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", c.items}, {"groups", c.groups}}));
        const json::value job = labeling::begin(*bridge, json::object{{"quote", quote.at("quote")}});
        const json::value stored = parse_json(store_text()).at(job.at("job").as_string());
        // The stored run mirrors the quote: groups as the estimate returned them, and keys equal
        // to its pending list.
        EXPECT_EQ(stored.at("groups"), quote.at("groups"));
        EXPECT_EQ(stored.at("keys"), quote.at("pending"));
    }
}

TEST_F(RunTest, RequestIdIsStoredBeforeTheFirstHostedCall) {
    // A fresh one-design run. Its first step makes the first hosted label call.
    const std::string id = begin_run({fp("a")});
    std::string store_during_label;
    // A complete answer on the first try, so the step makes exactly one label call.
    queue("label", R"({"status": "complete", "key": "K", "saved": {"s": 1}})");
    script->requests.clear();
    // A client that reads the store file at the moment the label call goes out.
    struct Peek : net::HttpClient {
        std::unique_ptr<net::HttpClient> inner;
        std::filesystem::path file;
        std::string* seen;
        net::ClientResponse post(const net::ClientRequest& request) override {
            // ends_with("/label") matches only the submit call, not label/status or label/cancel.
            if (request.url.ends_with("/label")) *seen = read_text(file);
            return inner->post(request);
        }
    };
    auto peek = std::make_unique<Peek>();
    peek->inner = std::make_unique<FakeClient>(script);
    peek->file = jobs_file();
    peek->seen = &store_during_label;
    // The bridge now owns Peek, which owns the scripted client, so every later call in this test
    // goes through Peek.
    bridge->client = std::move(peek);
    const json::value answer = step_at(id, 0);
    const json::value stored = parse_json(store_during_label);
    // Request ids are kept per position under the position's text, here "0". The id was on disk
    // before the call went out.
    const std::string request_id(stored.at(id).at("requests").at("0").as_string());
    // The id sent is the one already stored, so a service killed after sending can resend the same
    // id.
    EXPECT_EQ(sent_to("label")[0].at("request_id").as_string(), request_id);
    // The submit body carries the request id, the group's files, the page's image and both
    // protocol numbers.
    EXPECT_EQ(json_text(sent_to("label")[0]),
              R"({"request_id": ")" + request_id + R"(", "files": [")" + fp("a") +
                  R"("], "image": "data:image/png;base64,AAAA", "queue_protocol": 1, "delivery_protocol": 2})");
    // One group that completes ends the run: position 1, status completed, with the group key and
    // the saved result.
    EXPECT_EQ(json_text(answer), R"({"position": 1, "status": "completed", "count": 1, "key": ")" + fp("a") +
                                     R"(", "saved": {"s": 1}})");
}

// One step against one scripted sequence of label results.
TEST_F(RunTest, StepOutcomeTable) {
    // One row per scripted sequence. It holds the answers to queue, the expected response or
    // failure text, the hosted calls made, the count of one-second pauses, and the position
    // afterwards.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;  // operation, result (or "!status")
        const char* expected;              // the step response, or the failure text
        std::vector<std::string> calls;    // hosted operations after the state
        // How many one-second pauses the step took between attempts.
        int pauses;
        // The expected position, both in memory and on disk.
        const char* position_after;
        // Set true where a second group is needed, so that an outcome can move the run without
        // finishing it.
        bool two_groups = false;
    };
    // A queued answer with a key but no retry_after. The step fills in retry_after 3 itself.
    const std::string queued_waiting = R"({"status": "pending", "queue_state": "waiting", "key": "S"})";
    // Rows worth noting: capacity defaults retry_after to 10 and overrides a failed status. Three
    // unsettled answers pause after each one, three pauses in all, then refuse. Once an answer
    // carries a key, the next attempt goes to label/status instead of label. A missing member
    // fails with its quoted name.
    const Case cases[] = {
        {"queued without retry_after", {{"label", queued_waiting}},
         R"({"position": 0, "status": "active", "count": 1, "pending": true, "retry_after": 3, "queue_state": "waiting", "reason": null})",
         {"label"}, 0, "0"},
        {"queued unknown state keeps nothing", {{"label", R"({"status": "pending", "queue_state": "paused", "retry_after": 7, "reason": "maintenance"})"}},
         R"({"position": 0, "status": "active", "count": 1, "pending": true, "retry_after": 7, "queue_state": "paused", "reason": "maintenance"})",
         {"label"}, 0, "0"},
        {"capacity", {{"label", R"({"status": "pending", "queue_state": "capacity"})"}},
         R"({"position": 0, "status": "active", "count": 1, "pending": true, "retry_after": 10})", {"label"}, 0, "0"},
        {"capacity whatever the status", {{"label", R"({"status": "failed", "queue_state": "capacity", "retry_after": 30})"}},
         R"({"position": 0, "status": "active", "count": 1, "pending": true, "retry_after": 30})", {"label"}, 0, "0"},
        {"three unsettled", {{"label", R"({"status": "pending"})"}, {"label", R"({"status": "failed"})"}, {"label", R"({"status": "odd"})"}},
         "Recognition is still being processed. Resume shortly to check its saved result.",
         {"label", "label", "label"}, 3, "0"},
        {"failed without charge on the last group", {{"label", R"({"status": "failed", "no_credit_used": true})"}},
         R"({"position": 1, "status": "completed", "count": 1, "failed": true, "no_credit_used": true, "key": "@"})",
         {"label"}, 0, "1"},
        {"unsettled then a key, then complete", {{"label", R"({"status": "pending", "delivery_protocol": 2})"},
                                                 {"label", R"({"status": "processing", "key": "S", "delivery_protocol": 2})"},
                                                 {"label/status", R"({"status": "complete", "key": "S", "saved": {"s": 2}})"}},
         R"({"position": 1, "status": "completed", "count": 1, "key": "@", "saved": {"s": 2}})",
         {"label", "label", "label/status"}, 2, "1"},
        {"delivered moves on", {{"label", R"({"status": "delivered", "key": "D"})"}},
         R"({"position": 1, "status": "active", "count": 2, "delivered_key": "D"})", {"label"}, 0, "1", true},
        {"complete without saved", {{"label", R"({"status": "complete", "key": "S"})"}}, "'saved'", {"label"}, 0, "0"},
        {"delivered without key", {{"label", R"({"status": "delivered"})"}}, "'key'", {"label"}, 0, "0"},
        {"queued without key", {{"label", R"({"status": "pending", "queue_state": "leased"})"}}, "'key'", {"label"}, 0, "0"},
        {"no status", {{"label", R"({"queue_state": "waiting"})"}}, "'status'", {"label"}, 0, "0"},
        {"not an object", {{"label", R"([1])"}}, "The label result must be a JSON object", {"label"}, 0, "0"},
        {"hosted error", {{"label", "!503"}}, "Account service unavailable", {"label"}, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pause recorder builds up across rows, so it is emptied before each one.
        pauses.clear();
        // Naming the design after the row gives each run its own group key. No two rows share a
        // design.
        const std::string file = fp(c.name);
        const std::string id = c.two_groups ? begin_run({file, fp("b")}) : begin_run({file});
        script->requests.clear();
        for (const auto& [path, result] : c.answers) {
            // "!503" queues an error body with that HTTP status, not a label result.
            if (result.starts_with("!")) queue(path, R"({"error": 1})", std::stoi(result.substr(1)));
            else queue(path, result);
        }
        std::string got;
        // Outcomes are compared as text: the step's JSON when it answers, or the exception's
        // message when it throws.
        try {
            got = json_text(step_at(id, 0));
        } catch (const std::exception& e) {
            got = e.what();
        }
        // "@" in an expected answer stands for the group's key (its file).
        std::string expected = c.expected;
        // Only the first '@' is replaced. Each expected text holds at most one.
        if (const std::size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, file);
        EXPECT_EQ(got, expected);
        // A queued state outside the known ones records nothing about the group.
        if (std::string_view(c.name) == "queued unknown state keeps nothing") {
            // An unknown queue_state such as "paused" leaves the group with only its key and
            // files. No server key or queue state is recorded.
            EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("groups").at(0)),
                      R"({"key": ")" + file + R"(", "files": [")" + file + R"("]})");
        }
        // The hosted paths only, in order. The request list was cleared after the run began.
        EXPECT_EQ(hosted_paths(), c.calls);
        EXPECT_EQ(static_cast<int>(pauses.size()), c.pauses);
        // Each pause is exactly one second. The count above already checks how many there were.
        for (auto pause : pauses) EXPECT_EQ(pause, std::chrono::seconds(1));
        EXPECT_EQ(json_text(job(id).at("position")), c.position_after);
        // The store on disk never runs ahead of or behind memory after a settled step,
        // and every attempt carried the one stored request id.
        EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("position")), c.position_after);
        // Every row has a stored id at "0", including the failing rows, because the id is written
        // before the first hosted call.
        const std::string request_id(job(id).at("requests").at("0").as_string());
        // All attempts, whether submit or status query, carried that one id.
        for (const std::string& path : {std::string("label"), std::string("label/status")})
            for (const json::value& sent : sent_to(path)) EXPECT_EQ(sent.at("request_id").as_string(), request_id);
    }
}

// How often one step writes the store: once before the first hosted call, and once
// more when the outcome moves the run or records a key. A result that confirms
// local delivery is written with the outcome, not on its own; when the outcome is
// refused for a missing member, the confirmation still reaches the disk.
TEST_F(RunTest, StepWritesTheStoreOnlyWhereItMust) {
    // Each row gives the answers, the expected number of atomic writes, the failure text, and what
    // lands on disk.
    struct Case {
        const char* name;
        std::vector<std::string> results;  // answers to label, then label/status
        int writes;
        const char* failure;          // "" when the step answers
        const char* stored_position;  // on disk afterwards
        bool stored_acknowledged;     // the group's delivery_acknowledged on disk
    };
    // Rows worth noting: capacity and three unsettled answers write once, only the request id. The
    // "without key" and "without saved" rows fail yet still write twice, so the delivery
    // confirmation reaches disk while the position stays at 0.
    const Case cases[] = {
        {"complete, delivery confirmed",
         {R"({"status": "complete", "key": "S", "saved": {"s": 1}, "delivery_protocol": 2, "acknowledgment_required": false})"},
         2, "", "1", true},
        {"delivered, delivery confirmed",
         {R"({"status": "delivered", "key": "D", "delivery_protocol": 2, "acknowledgment_required": false})"},
         2, "", "1", true},
        {"delivered and confirmed, without key",
         {R"({"status": "delivered", "delivery_protocol": 2, "acknowledgment_required": false})"},
         2, "'key'", "0", true},
        {"complete and confirmed, without saved",
         {R"({"status": "complete", "key": "S", "delivery_protocol": 2, "acknowledgment_required": false})"},
         2, "'saved'", "0", true},
        {"complete, receipt for the page",
         {R"({"status": "complete", "key": "S", "saved": {}, "delivery_protocol": 2, "acknowledgment_required": true})"},
         2, "", "1", false},
        {"queued", {R"({"status": "pending", "queue_state": "waiting", "key": "S", "delivery_protocol": 2})"},
         2, "", "0", false},
        {"capacity", {R"({"status": "pending", "queue_state": "capacity"})"}, 1, "", "0", false},
        {"unsettled, then confirmed on the status query",
         {R"({"status": "processing", "key": "S", "delivery_protocol": 2})",
          R"({"status": "complete", "key": "S", "saved": {}, "delivery_protocol": 2, "acknowledgment_required": false})"},
         2, "", "1", true},
        {"three unsettled", {R"({"status": "pending"})", R"({"status": "pending"})", R"({"status": "pending"})"},
         1, "Recognition is still being processed. Resume shortly to check its saved result.", "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = begin_run({fp(c.name)});
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            // Follow-up answers go to label/status only when the first answer carried a key.
            // Otherwise the step resubmits to label. For example, "unsettled, then confirmed"
            // queues its second answer on label/status, while "three unsettled" queues all three
            // on label.
            const bool asks = i > 0 && c.results[0].find("\"key\"") != std::string::npos;
            queue(asks ? "label/status" : "label", c.results[i]);
        }
        int writes = 0;
        // The hook is called with each stage of an atomic write. Counting "open" counts one per
        // write of the store.
        set_atomic_write_fault([&](std::string_view step) {
            if (step == "open") ++writes;
        });
        // failure_of gives "" when the step returns normally, which matches the table's empty
        // failure text.
        const std::string failure = failure_of([&] { step_at(id, 0); });
        // The hook is removed before the checks, so the read below and later rows are not counted.
        set_atomic_write_fault(nullptr);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(writes, c.writes);
        const json::value stored = parse_json(store_text()).at(id);
        EXPECT_EQ(json_text(stored.at("position")), c.stored_position);
        // A missing delivery_acknowledged counts as not acknowledged.
        const json::value* acknowledged = stored.at("groups").at(0).as_object().if_contains("delivery_acknowledged");
        EXPECT_EQ(acknowledged && *acknowledged == json::value(true), c.stored_acknowledged);
    }
}

TEST_F(RunTest, QueuedStepStoresTheKeyAndTheNextStepAsks) {
    const std::string id = begin_run({fp("a"), fp("b")});
    // A queued answer with a key. The group is now followed by that key instead of resubmitted.
    queue("label", R"({"status": "pending", "queue_state": "waiting", "key": "S", "request_id": "33333333333343338333333333333333"})");
    step_at(id, 0);
    EXPECT_EQ(json_text(group(id, 0).at("server_key")), R"("S")");
    // The stored request id is the dashed form of the 32 digits shown in the answer.
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("requests")), R"({"0": "33333333-3333-4333-8333-333333333333"})");
    // With a server key known, the next step asks label/status instead of submitting again.
    queue("label/status", R"({"status": "complete", "key": "S", "saved": {"n": 1}, "delivery_protocol": 2, "acknowledgment_required": true})");
    const json::value answer = step_at(id, 0);
    // The status query carries the stored request id and the server key.
    EXPECT_EQ(json_text(sent_to("label/status")[0]), R"({"request_id": "33333333-3333-4333-8333-333333333333", "key": "S"})");
    // acknowledgment_required true adds a delivery receipt with job, position, owner and server
    // key. The run moves to 1 but stays active because group b is left.
    EXPECT_EQ(json_text(answer), R"({"position": 1, "status": "active", "count": 2, "key": ")" + fp("a") +
                                     R"(", "saved": {"n": 1}, "delivery_receipt": {"job": ")" + id +
                                     R"(", "position": 0, "owner": "cus_1", "key": "S"}})");
    // The receipt waits for the page's confirmation, so delivery_pending stays true on disk.
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("groups").at(0).at("delivery_pending")), "true");

    // Capacity: nothing stored, and the next step submits again with the same id.
    queue("label", R"({"status": "pending", "queue_state": "capacity"})");
    // Capacity stores a request id for position 1 but no key. Nothing settles and the position
    // stays at 1.
    step_at(id, 1);
    const std::string request_id(job(id).at("requests").at("1").as_string());
    queue("label", R"({"status": "failed", "no_credit_used": true})");
    // A failure with no credit used on the last group completes the run and reports the group as
    // failed.
    EXPECT_EQ(json_text(step_at(id, 1)), R"({"position": 2, "status": "completed", "count": 2, "failed": true,)"
                                         R"( "no_credit_used": true, "key": ")" + fp("b") + "\"}");
    const auto labels = sent_to("label");
    // The last two submits are the capacity retry and the final one. Both carry the id stored for
    // position 1.
    EXPECT_EQ(labels[labels.size() - 2].at("request_id").as_string(), request_id);
    EXPECT_EQ(labels.back().at("request_id").as_string(), request_id);
}

TEST_F(RunTest, StepRefusesTheWrongPositionOrRun) {
    // After the first group completes, only position 1 is accepted.
    const std::string id = begin_run({fp("a"), fp("b")});
    queue("label", R"({"status": "complete", "key": "S", "saved": {}})");
    step_at(id, 0);
    script->requests.clear();
    // 0 is already done and 2 is past the next group. True, 1.0, "1", -1 and null are not the
    // integer 1. Each gets the same refresh refusal; 1.0 is refused even though it equals 1.
    for (const json::value& position : {json::value(0), json::value(2), json::value(true), json::value(1.0),
                                        json::value("1"), json::value(-1), json::value(nullptr)}) {
        SCOPED_TRACE(json_text(position));
        json::object body{{"job", id}, {"position", position}, {"image", ""}};
        EXPECT_EQ(failure_of([&] { labeling::step(*bridge, body); }), "Refresh the labeling run before continuing");
    }
    // An unknown id in UUID form and text that is not a UUID both get "not found".
    EXPECT_EQ(failure_of([&] { step_at("5d7b6c1a-0000-4000-8000-000000000000", 1); }), "Labeling run not found");
    EXPECT_EQ(failure_of([&] { step_at("not a uuid", 1); }), "Labeling run not found");
    // A job that is not text throws WrongType, not a user-facing message.
    EXPECT_THROW(labeling::step(*bridge, json::object{{"job", 5}, {"position", 1}, {"image", ""}}), WrongType);
    set_state(R"({"customer": "cus_2", "available": 10})");
    // Another customer's run is reported as not found, the same as an unknown id.
    EXPECT_EQ(failure_of([&] { step_at(id, 1); }), "Labeling run not found");
    set_state(R"({"customer": "cus_1", "available": 10})");
    // job() edits the in-memory run directly. A cancelled run refuses steps with the refresh text.
    job(id)["status"] = "cancelled";
    EXPECT_EQ(failure_of([&] { step_at(id, 1); }), "Refresh the labeling run before continuing");
    // Every refusal above was decided locally, without any hosted call.
    EXPECT_TRUE(hosted_paths().empty());
}

TEST_F(RunTest, FileNameTable) {
    // Two bytes per é. Keeping 255 of 300 é, which is 510 bytes, shows that the 255 limit counts
    // characters, not bytes, just as 300 'x' keeps 255.
    const std::string e_acute = "\xC3\xA9";
    std::string many_e;
    for (int i = 0; i < 300; ++i) many_e += e_acute;
    std::string first_255_e;
    for (int i = 0; i < 255; ++i) first_255_e += e_acute;
    struct Case {
        std::string given;
        std::optional<std::string> stored;
    };
    // Only the part after the last slash or backslash is kept. Text with only control and blank
    // characters, a trailing slash, or an empty name stores nothing. Blank characters around the
    // name and a control byte inside it are dropped.
    const Case cases[] = {
        {"C:\\Users\\Ann\\Designs\\rose.pes", "rose.pes"},
        {"C:/Users\\Ann/Designs\\sub/tulip.dst", "tulip.dst"},
        {std::string(300, 'x'), std::string(255, 'x')},
        {many_e, first_255_e},
        {"\x01\x02 \t\x7f\r\n", std::nullopt},
        {"\xE3\x80\x80 lily\x07.jef \xC2\xA0", "lily.jef"},
        {"folder/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string id = begin_run({fp("a")});
        // A capacity answer leaves the run at position 0 and makes one label call whose body can
        // be inspected.
        queue("label", R"({"status": "pending", "queue_state": "capacity"})");
        step_at(id, 0, json::object{{"file_name", c.given}});
        const json::value* stored = group(id, 0).if_contains("file_name");
        // Absent and present names are compared as one optional.
        EXPECT_EQ(stored ? std::optional<std::string>(std::string(stored->as_string())) : std::nullopt, c.stored);
        const json::value label = sent_to("label").back();
        // A file_name goes to the service only when one was stored.
        EXPECT_EQ(label.as_object().contains("file_name"), c.stored.has_value());
    }
    // A later step with another name keeps the first; a non-text name is ignored.
    const std::string id = begin_run({fp("a")});
    // The first text name is stored and kept. A later different name and a non-text name change
    // nothing.
    for (const json::value& name : {json::value("first.pes"), json::value("second.pes"), json::value(12)}) {
        queue("label", R"({"status": "pending", "queue_state": "capacity"})");
        step_at(id, 0, json::object{{"file_name", name}});
    }
    EXPECT_EQ(json_text(group(id, 0).at("file_name")), R"("first.pes")");
    EXPECT_EQ(json_text(sent_to("label").back().at("file_name")), R"("first.pes")");
}

TEST_F(RunTest, Cancel) {
    // A completed run becomes cancelled without a hosted call.
    std::string id = begin_run({fp("a")});
    // The run completes before the cancel.
    queue("label", R"({"status": "complete", "key": "S", "saved": {}})");
    step_at(id, 0);
    script->requests.clear();
    EXPECT_EQ(json_text(labeling::cancel(*bridge, json::object{{"job", id}})), R"({"ok": true})");
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("status")), R"("cancelled")");
    EXPECT_TRUE(hosted_paths().empty());

    // A queued group: the service refuses to withdraw it, then agrees.
    id = begin_run({fp("b")});
    // A dispatched group with key Q. Cancelling it needs the account service.
    queue("label", R"({"status": "pending", "queue_state": "dispatched", "key": "Q"})");
    step_at(id, 0);
    // A copy of the store before cancelling. A refused cancel must leave the disk unchanged.
    const std::string before = store_text();
    // The service refuses to withdraw the group, and a status check shows it still dispatched.
    queue("label/cancel", R"({"cancelled": false})");
    queue("label/status", R"({"status": "pending", "queue_state": "dispatched", "key": "Q"})");
    EXPECT_EQ(failure_of([&] { labeling::cancel(*bridge, json::object{{"job", id}}); }),
              "This design is already labeling. Let it finish before clearing its queue entry.");
    EXPECT_EQ(json_text(job(id).at("status")), R"("active")");
    // A refused cancel writes nothing.
    EXPECT_EQ(store_text(), before);
    queue("label/cancel", R"({"cancelled": true})");
    labeling::cancel(*bridge, json::object{{"job", id}});
    // The withdraw call names the group's server key and the request id stored at position 0.
    EXPECT_EQ(json_text(sent_to("label/cancel").back()),
              R"({"key": "Q", "request_id": ")" + std::string(job(id).at("requests").at("0").as_string()) + "\"}");
    EXPECT_EQ(json_text(job(id).at("status")), R"("cancelled")");

    // No such job: the id in single quotes; another owner's: "Run not found".
    EXPECT_EQ(failure_of([&] { labeling::cancel(*bridge, json::object{{"job", "nope"}}); }), "'nope'");
    set_state(R"({"customer": "cus_2"})");
    EXPECT_EQ(failure_of([&] { labeling::cancel(*bridge, json::object{{"job", id}}); }), "Run not found");
}

// Cancel ends a run whose request the account service no longer knows, or whose
// request has failed there, and keeps what the service answered.
TEST_F(RunTest, CancelEndsARunTheServiceCannotWithdraw) {
    // The group is queued with key Q before each cancel, so every row starts with a withdraw call.
    const std::string queued = R"({"status": "pending", "queue_state": "waiting", "key": "Q"})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;  // operation, answer ("!404 text")
        const char* outcome;        // the cancel answer or failure
        const char* cancel_answer;  // the job's `cancel_answer`, or nullptr when none
        const char* status;
    };
    // A 404 on withdraw, or a refusal followed by a failed or unknown status, ends the run and
    // stores that answer as cancel_answer. A refusal while leased, or any other error, keeps the
    // run active with no cancel_answer.
    const Case cases[] = {
        {"cancel finds no request", {{"label/cancel", "!404"}}, R"({"ok": true})",
         R"({"error": "Label request not found"})", "cancelled"},
        {"refused, and the request has failed", {{"label/cancel", R"({"cancelled": false})"},
                                                 {"label/status", R"({"status": "failed", "key": "Q"})"}},
         R"({"ok": true})", R"({"status": "failed", "key": "Q"})", "cancelled"},
        {"refused, and the status is not known either", {{"label/cancel", R"({"cancelled": false})"},
                                                         {"label/status", "!404"}},
         R"({"ok": true})", R"({"error": "Label request not found"})", "cancelled"},
        {"refused while labeling", {{"label/cancel", R"({"cancelled": false})"},
                                    {"label/status", R"({"status": "pending", "queue_state": "leased", "key": "Q"})"}},
         "This design is already labeling. Let it finish before clearing its queue entry.", nullptr, "active"},
        {"another refusal", {{"label/cancel", "!503"}}, "Label request not found", nullptr, "active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = begin_run({fp(c.name)});
        queue("label", queued);
        step_at(id, 0);
        for (const auto& [path, answer] : c.answers) {
            // "!404" and "!503" both queue the same error body with that status. With 503 the
            // cancel's failure text comes from that body.
            if (answer.starts_with("!")) queue(path, R"({"error": "Label request not found"})", std::stoi(answer.substr(1)));
            else queue(path, answer);
        }
        std::string got;
        try {
            got = json_text(labeling::cancel(*bridge, json::object{{"job", id}}));
        } catch (const UserError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.outcome);
        const json::value stored = parse_json(store_text()).at(id);
        EXPECT_EQ(stored.at("status"), json::value(c.status));
        // A missing cancel_answer and a null expectation both compare as "none".
        const json::value* kept = stored.as_object().if_contains("cancel_answer");
        EXPECT_EQ(kept ? json_text(*kept) : "none", c.cancel_answer ? c.cancel_answer : "none");
    }
}

// A "failed" answer without `no_credit_used` true never settles by asking again:
// after 20 such answers the step reports the design failed with the credit state
// the account service gave, and the run moves on.
TEST_F(RunTest, AChargedFailureEndsAfterTwentyAnswers) {
    // Two variants: no no_credit_used member, and no_credit_used false.
    for (const char* credit : {"", R"(, "no_credit_used": false)"}) {
        SCOPED_TRACE(credit);
        const std::string id = begin_run({fp(credit), fp("next")});
        // A standing answer: every label call gets this charged failure until it is erased.
        script->always("label", answer(200, std::string(R"({"status": "failed", "key": "F")") + credit + "}"));
        script->requests.clear();
        // Six steps in a row are refused as still processing, and the position stays at 0.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(failure_of([&] { step_at(id, 0); }),
                      "Recognition is still being processed. Resume shortly to check its saved result.");
        EXPECT_EQ(json_text(job(id).at("position")), "0");
        // The seventh step ends the group. Hosted calls across all seven steps total 20.
        const json::value ended = step_at(id, 0);
        EXPECT_EQ(hosted_paths().size(), 20u);
        // no_credit_used is echoed as given: false when the answer said false, null when it was
        // missing.
        EXPECT_EQ(json_text(ended), R"({"position": 1, "status": "active", "count": 2, "failed": true, "no_credit_used": )" +
                                        std::string(*credit ? "false" : "null") + R"(, "key": ")" + fp(credit) + R"("})");
        EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("position")), "1");
        // The standing answer is removed so it cannot answer later calls.
        script->standing.erase("label");
        EXPECT_EQ(json_text(labeling::cancel(*bridge, json::object{{"job", id}})), R"({"ok": true})");
    }
}

// A group that was submitted but has no service key yet is not withdrawn at the
// account service; the run is cancelled all the same.
TEST_F(RunTest, CancelOfASubmittedGroupWithoutAKey) {
    const std::string id = begin_run({fp("unkeyed")});
    // Three keyless pending answers use up the step's three attempts.
    queue("label", R"({"status": "pending"})");
    queue("label", R"({"status": "pending"})");
    queue("label", R"({"status": "pending"})");
    EXPECT_EQ(failure_of([&] { step_at(id, 0); }),
              "Recognition is still being processed. Resume shortly to check its saved result.");
    // No key was ever given, so none is stored.
    EXPECT_FALSE(group(id, 0).contains("server_key"));
    script->requests.clear();
    EXPECT_EQ(json_text(labeling::cancel(*bridge, json::object{{"job", id}})), R"({"ok": true})");
    // Without a server key there is nothing to withdraw. Cancel makes no hosted call and still
    // ends the run.
    EXPECT_TRUE(hosted_paths().empty());
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("status")), R"("cancelled")");
}

// A followed group whose label is neither waiting for the page nor confirmed.
TEST_F(RunTest, AcknowledgeBeforeTheLabelIsReady) {
    const std::string id = begin_run({fp("early")});
    // Leased with a key: the group is followed by the service but has no label to deliver yet.
    queue("label", R"({"status": "pending", "queue_state": "leased", "key": "S", "delivery_protocol": 2})");
    step_at(id, 0);
    script->requests.clear();
    EXPECT_EQ(failure_of([&] {
                  labeling::acknowledge_delivery(*bridge, json::object{{"job", id}, {"position", 0}, {"owner", "cus_1"}});
              }),
              "The label is not ready for local delivery");
    // That refusal was decided locally.
    EXPECT_TRUE(hosted_paths().empty());
}

TEST_F(RunTest, AcknowledgeDelivery) {
    const std::string id = begin_run({fp("a"), fp("b")});
    // Group a completes and needs the page's confirmation, so the step returns a receipt.
    queue("label", R"({"status": "complete", "key": "S", "saved": {}, "delivery_protocol": 2, "acknowledgment_required": true})");
    const json::value answer = step_at(id, 0);
    const json::value receipt = answer.at("delivery_receipt");
    script->requests.clear();

    // True, 1.5 and -1 are not positions, and 2 is past the last group. 1 names a group with no
    // pending delivery. Each is "not found".
    for (const json::value& position : {json::value(true), json::value(1.5), json::value(-1), json::value(2), json::value(1)}) {
        SCOPED_TRACE(json_text(position));
        EXPECT_EQ(failure_of([&] {
                      labeling::acknowledge_delivery(*bridge, json::object{{"job", id}, {"position", position}, {"owner", "cus_1"}});
                  }),
                  "Label delivery not found");
    }
    // An owner in the body other than the signed-in customer is refused.
    EXPECT_EQ(failure_of([&] {
                  labeling::acknowledge_delivery(*bridge, json::object{{"job", id}, {"position", 0}, {"owner", "cus_2"}});
              }),
              "Label delivery does not belong to this account");
    // The real receipt, presented while another customer is signed in, is refused too.
    set_state(R"({"customer": "cus_2"})");
    EXPECT_EQ(failure_of([&] { labeling::acknowledge_delivery(*bridge, receipt); }),
              "Label delivery does not belong to this account");
    set_state(R"({"customer": "cus_1"})");
    EXPECT_TRUE(hosted_paths().empty());

    // An acknowledged value that is not true counts as unconfirmed, so delivery stays pending and
    // can be retried.
    queue("label/ack", R"({"acknowledged": 1})");
    EXPECT_EQ(failure_of([&] { labeling::acknowledge_delivery(*bridge, receipt); }),
              "Label delivery could not be confirmed; resume to retry");
    EXPECT_EQ(json_text(group(id, 0).at("delivery_pending")), "true");
    queue("label/ack", R"({"acknowledged": true})");
    EXPECT_EQ(json_text(labeling::acknowledge_delivery(*bridge, receipt)), R"({"acknowledged": true})");
    // After confirmation the group records pending false and acknowledged true, next to its server
    // key and delivery protocol.
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("groups").at(0)),
              R"({"key": ")" + fp("a") + R"(", "files": [")" + fp("a") +
                  R"("], "delivery_protocol": 2, "server_key": "S", "delivery_pending": false, "delivery_acknowledged": true})");
    script->requests.clear();
    // A second confirmation is answered from the store without asking the service again.
    EXPECT_EQ(json_text(labeling::acknowledge_delivery(*bridge, receipt)), R"({"acknowledged": true})");
    EXPECT_TRUE(hosted_paths().empty());
}

TEST_F(RunTest, RoutesRequireTheirMembersAndRefuseWrongTypes) {
    RouteTable routes;
    add_labeling_routes(routes);
    // Calls a route by method and path with a parsed body, and returns its failure text.
    auto run = [&](const char* path, const char* body) {
        return failure_of([&] { find_route(routes, Method::post, path)->run(*bridge, js(body)); });
    };
    // A missing required member is named in single quotes, before any hosted call.
    EXPECT_EQ(run("/assess", "{}"), "'items'");
    EXPECT_EQ(run("/begin", "{}"), "'quote'");
    EXPECT_EQ(run("/step", R"({"job": "x", "position": 0})"), "'image'");
    EXPECT_EQ(run("/cancel", "{}"), "'job'");
    EXPECT_EQ(run("/label/ack", R"({"job": "x", "position": 0})"), "'owner'");
    EXPECT_TRUE(script->sent().empty());
    // Wrong member types are refused with the expected type.
    EXPECT_EQ(run("/begin", R"({"quote": 12})"), "'quote' must be text, not number");
    EXPECT_EQ(run("/cancel", R"({"job": ["x"]})"), "'job' must be text, not list");
    EXPECT_EQ(run("/assess", R"({"items": {}})"), "'items' must be a list of fingerprint texts");
    EXPECT_TRUE(script->sent().empty());
    // None of these refusals created the job store.
    EXPECT_FALSE(std::filesystem::exists(jobs_file()));
}

}  // namespace
}  // namespace quiltarium::testing
