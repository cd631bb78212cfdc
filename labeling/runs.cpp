// Labeling runs: `begin` starts a run from a quote, `step` submits (or asks about)
// the group at the run's position, `cancel` ends a run, `acknowledge_delivery`
// confirms a label handed over under a delivery receipt. The request id of a group
// is stored before the group is first sent, so a step repeated after a restart or a
// lost answer carries the same id, and a group with a service key is only asked
// about.
#include <thread>

#include "labeling/internal.hpp"
#include "labeling/labeling.hpp"
#include "signin/signin.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace quiltarium {

using namespace labeling::detail;
using labeling::clean_file_name;
using labeling::store;

namespace {

constexpr const char* REFRESH_ESTIMATE = "Please refresh the labeling estimate";
constexpr const char* NEEDS_REVIEW =
    "A design in this selection needs review. Please refresh the estimate.";
constexpr const char* NOT_ENOUGH_CREDITS = "Not enough organization credits";
constexpr const char* RUN_NOT_FOUND = "Labeling run not found";
constexpr const char* REFRESH_RUN = "Refresh the labeling run before continuing";
constexpr const char* STILL_PROCESSING =
    "Recognition is still being processed. Resume shortly to check its saved result.";
constexpr const char* CANCEL_NOT_FOUND = "Run not found";
constexpr const char* ALREADY_LABELING =
    "This design is already labeling. Let it finish before clearing its queue entry.";
constexpr const char* NOT_THIS_ACCOUNT = "Label delivery does not belong to this account";
constexpr const char* DELIVERY_NOT_FOUND = "Label delivery not found";
constexpr const char* NOT_READY = "The label is not ready for local delivery";
constexpr const char* NOT_CONFIRMED = "Label delivery could not be confirmed; resume to retry";

constexpr int ATTEMPTS = 3;
// "failed" answers without `no_credit_used` true that a group takes before its step
// reports it failed with the credit state that the account service gave: such an
// answer is final at the account service, so asking again would never settle it.
constexpr int UNSETTLED_FAILURES = 20;
constexpr std::size_t FILE_NAME_LIMIT = 255;
constexpr std::string_view QUEUED_STATES[] = {"waiting", "leased", "dispatched", "settling"};

void real_sleep(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

// The job id of a body: a text, or a clear refusal before anything happens.
std::string_view job_text(const json::object& body) {
    return as_text(require(body, "job"), "'job'");
}

// A position given by the page, when it is a whole number from 0 up.
// Read exactly: -0 is 0, and a whole number beyond 64 bits names no position.
std::optional<std::size_t> position_of(const json::value& value) {
    const std::optional<std::int64_t> number = exact_int64(value);
    if (number && *number >= 0) return static_cast<std::size_t>(*number);
    return std::nullopt;
}

std::size_t stored_position(const json::object& job) {
    return *position_of(job.at("position"));
}

// Moves the run on by one group; it is completed once no group is left.
void advance(json::object& job) {
    const std::size_t position = stored_position(job) + 1;
    job["position"] = position;
    if (position == job.at("keys").get_array().size()) job["status"] = "completed";
}

// The key of a group's count of unsettled "failed" answers.
std::string failure_slot(const json::object& job, std::size_t position) {
    const json::value* id = job.if_contains("id");
    return std::string(id && id->is_string() ? std::string_view(id->get_string()) : "") + "/" +
           position_name(position);
}

bool is_queued_state(std::string_view state) {
    for (std::string_view queued : QUEUED_STATES)
        if (state == queued) return true;
    return false;
}

// The job of `record` when it belongs to `owner`, else `refusal`. The owner is
// compared before the record's shape is checked, so that another owner's damaged
// record is refused like any other of theirs.
json::object& owned_job(json::value& record, const json::value& owner, const char* refusal) {
    if (const json::object* raw = record.if_object(); raw && raw->if_contains("owner") && raw->at("owner") != owner)
        throw UserError(refusal);
    json::object& job = checked_job(record);
    if (job.at("owner") != owner) throw UserError(refusal);
    return job;
}

// The members of a step's body, read before anything else happens.
struct StepRequest {
    std::string_view job;
    const json::value* position = nullptr;
    const json::value* image = nullptr;
    const json::value* file_name = nullptr;  // optional
};

// Reads the step's body: `job`, `position` and `image` required, in that order.
StepRequest read_step_request(const json::value& body) {
    const json::object& members = as_object(body, "The request body");
    StepRequest request;
    request.job = job_text(members);
    request.position = &require(members, "position");
    request.image = &require(members, "image");
    request.file_name = members.if_contains("file_name");
    return request;
}

// The run's position, when the run is active and the body names exactly that
// position; "Refresh the labeling run before continuing" otherwise.
std::size_t position_to_step(const json::object& job, const json::value& given) {
    const std::optional<std::size_t> position = position_of(given);
    if (job.at("status").get_string() != "active" || !position || *position != stored_position(job))
        throw UserError(REFRESH_RUN);
    return *position;
}

// Stores the page's file name, cleaned, as the group's; a name the group already
// has is never replaced.
void keep_file_name(json::object& group, const json::value* given) {
    if (!given || !given->is_string() || given->get_string().empty()) return;
    std::string cleaned = clean_file_name(given->get_string());
    if (!cleaned.empty() && !group.contains("file_name")) group["file_name"] = std::move(cleaned);
}

// One step of a run at its position. The position's request id and the group's
// file name are stored before any contact with the account service; then each
// attempt sends the group (or asks about it) and takes the label result's outcome.
class StepRun {
public:
    StepRun(Bridge& bridge, json::object& job, std::size_t position, SavedJobs& on_disk)
        : bridge_(bridge), job_(job), position_(position), on_disk_(on_disk),
          count_(static_cast<std::int64_t>(job.at("keys").get_array().size())), slot_(position_name(position)) {}

    // A run with no group (a quote that needed nothing) has nothing to label: it
    // completes here without a hosted call.
    json::value complete_empty();
    // Fixes the position's request id and the group's file name, and writes the store.
    void prepare(const json::value* file_name);
    // One attempt: the step's answer, or nothing when the label result did not settle.
    std::optional<json::value> attempt(const json::value& image);

private:
    json::object& group() { return groups_of(job_)[position_].get_object(); }
    json::object& requests() { return job_.at("requests").get_object(); }
    json::value ask(const json::value& image);
    void remember_queued(const json::object& result);
    json::object queued(const json::object& result);
    json::object moved_on();
    json::object failed(json::value no_credit_used);
    std::optional<json::value> charged_failure(const json::object& result);
    const json::value& settled_member(const json::object& result, bool confirmed, std::string_view key);
    json::object delivered(const json::object& result, bool confirmed);
    json::object complete(const json::object& result, Recorded& recorded);
    json::object capacity(const json::object& result) const;

    Bridge& bridge_;
    json::object& job_;
    std::size_t position_;
    SavedJobs& on_disk_;
    std::int64_t count_;  // the run's number of keys
    std::string slot_;    // the position's member name in `requests`
    json::value request_id_;
};

json::value StepRun::complete_empty() {
    job_["status"] = "completed";
    on_disk_.persist(bridge_);
    return json::object{{"position", position_}, {"status", "completed"}, {"count", count_}};
}

void StepRun::prepare(const json::value* file_name) {
    // The request id of this position, made once and kept for every attempt of every
    // step at this position.
    json::object& requests = this->requests();
    if (!requests.contains(slot_)) requests[slot_] = new_uuid();
    request_id_ = requests.at(slot_);
    keep_file_name(group(), file_name);
    // Stored before any contact with the account service: a step repeated after a
    // crash or a lost answer sends this same request id.
    on_disk_.persist(bridge_);
}

std::optional<json::value> StepRun::attempt(const json::value& image) {
    const json::value answer = ask(image);
    const json::object& result = label_result(answer);
    // The delivery checkpoint (what delivery_receipt records). A result that
    // confirms local delivery settles the step as delivered or complete, and it
    // reaches the disk with that outcome's write, one write for both; when the
    // outcome is refused for a missing member, it is written before the refusal.
    Recorded recorded = record_result(job_, position_, result);
    switch (outcome_of(result)) {
    case Outcome::queued: return queued(result);
    case Outcome::failed: return failed(true);
    case Outcome::charged_failure: return charged_failure(result);
    case Outcome::delivered: return delivered(result, recorded.confirmed);
    case Outcome::complete: return complete(result, recorded);
    case Outcome::capacity: return capacity(result);
    case Outcome::unsettled: break;
    }
    return std::nullopt;
}

// Sends the group to `label`, or asks `label/status` once the group has a service
// key. The key is read afresh at each attempt, so once an answer has given the
// group a key, the following attempts ask and never submit the group again.
json::value StepRun::ask(const json::value& image) {
    const json::object& group = this->group();
    if (has_text(group, "server_key")) {
        const json::value request = json::object{{"request_id", request_id_}, {"key", group.at("server_key")}};
        return signin::call(bridge_, "label/status", &request);
    }
    json::object request{{"request_id", request_id_},
                         {"files", group.at("files")},
                         {"image", image},
                         {"queue_protocol", 1},
                         {"delivery_protocol", 2}};
    if (has_text(group, "file_name")) request["file_name"] = group.at("file_name");
    const json::value sent = std::move(request);
    return signin::call(bridge_, "label", &sent);
}

// Stores the service key of a queued request, and its request id in canonical
// form when the answer gives one, and writes the store.
void StepRun::remember_queued(const json::object& result) {
    const json::value* key = result.if_contains("key");
    if (!counts_as_set(key)) throw MissingMember("key");
    if (!is_text(*key)) throw WrongType("The label result's 'key' must be text");
    if (counts_as_set(result.if_contains("request_id"))) {
        const json::value& id = result.at("request_id");
        if (!id.is_string()) throw UserError("Invalid id");
        requests()[slot_] = canonical_uuid(id.get_string());
    }
    group()["server_key"] = *key;
    on_disk_.persist(bridge_);
}

// The page comes back after `retry_after`; only a known queued state is stored.
json::object StepRun::queued(const json::object& result) {
    const json::value& queue_state = result.at("queue_state");
    if (queue_state.is_string() && is_queued_state(queue_state.get_string())) remember_queued(result);
    const json::value* retry = result.if_contains("retry_after");
    const json::value* reason = result.if_contains("reason");
    return json::object{{"position", position_},
                        {"status", "active"},
                        {"count", count_},
                        {"pending", true},
                        {"retry_after", retry ? *retry : json::value(3)},
                        {"queue_state", queue_state},
                        {"reason", reason ? *reason : json::value(nullptr)}};
}

// Moves the run on, writes the store, and begins the answer {position, status, count}.
json::object StepRun::moved_on() {
    advance(job_);
    on_disk_.persist(bridge_);
    return json::object{{"position", job_.at("position")}, {"status", job_.at("status")}, {"count", count_}};
}

// A failed design ends: the run moves on, with the credit state the service gave.
json::object StepRun::failed(json::value no_credit_used) {
    const json::value key = group().at("key");
    json::object answer = moved_on();
    answer.emplace("failed", true);
    answer.emplace("no_credit_used", std::move(no_credit_used));
    answer.emplace("key", key);
    return answer;
}

// A "failed" answer without `no_credit_used` true is counted for the group; the
// UNSETTLED_FAILURES-th ends the design as failed, with the credit state it gave.
std::optional<json::value> StepRun::charged_failure(const json::object& result) {
    std::map<std::string, int>& failures = store(bridge_).unsettled_failures;
    const std::string slot = failure_slot(job_, position_);
    if (++failures[slot] < UNSETTLED_FAILURES) return std::nullopt;
    failures.erase(slot);
    const json::value* credit = result.if_contains("no_credit_used");
    return failed(credit ? *credit : json::value(nullptr));
}

// A member that a settled outcome needs; when it is missing, a confirmed delivery
// reaches the disk before the refusal.
const json::value& StepRun::settled_member(const json::object& result, bool confirmed, std::string_view key) {
    const json::value* value = result.if_contains(key);
    if (value) return *value;
    if (confirmed) on_disk_.persist(bridge_);
    throw MissingMember(std::string(key));
}

json::object StepRun::delivered(const json::object& result, bool confirmed) {
    const json::value delivered_key = settled_member(result, confirmed, "key");
    json::object answer = moved_on();
    answer.emplace("delivered_key", delivered_key);
    return answer;
}

json::object StepRun::complete(const json::object& result, Recorded& recorded) {
    const json::value saved = settled_member(result, recorded.confirmed, "saved");
    const json::value key = group().at("key");
    json::object answer = moved_on();
    answer.emplace("key", key);
    answer.emplace("saved", saved);
    if (recorded.receipt) answer.emplace("delivery_receipt", std::move(*recorded.receipt));
    return answer;
}

// The account service takes no new work for now: the page comes back later.
json::object StepRun::capacity(const json::object& result) const {
    const json::value* retry = result.if_contains("retry_after");
    return json::object{{"position", position_},
                        {"status", "active"},
                        {"count", count_},
                        {"pending", true},
                        {"retry_after", retry ? *retry : json::value(10)}};
}

}  // namespace

namespace labeling::detail {

Outcome outcome_of(const json::object& result) {
    const json::value& status_value = require(result, "status");
    const std::string_view status =
        status_value.is_string() ? std::string_view(status_value.get_string()) : std::string_view();
    const json::value* queue_state = result.if_contains("queue_state");
    const bool capacity = queue_state && queue_state->is_string() && queue_state->get_string() == "capacity";
    if (status == "pending" && queue_state && !queue_state->is_null() && !capacity) return Outcome::queued;
    if (status == "failed" && is_true(result.if_contains("no_credit_used"))) return Outcome::failed;
    if (status == "failed" && !capacity) return Outcome::charged_failure;
    if (status == "delivered") return Outcome::delivered;
    if (status == "complete") return Outcome::complete;
    if (capacity) return Outcome::capacity;
    return Outcome::unsettled;
}

std::optional<json::value> until_settled(int attempts, const std::function<std::optional<json::value>()>& attempt,
                                         const Sleeper& sleep) {
    for (int made = 0; made < attempts; ++made) {
        if (std::optional<json::value> settled = attempt()) return settled;
        // Not settled: wait, then ask again (or submit again with the same request id).
        sleep(std::chrono::seconds(1));
    }
    return std::nullopt;
}

}  // namespace labeling::detail

void labeling::set_sleeper(Bridge& bridge, Sleeper sleeper) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    store(bridge).sleeper = std::move(sleeper);
}

labeling::Sleeper labeling::sleeper_for(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const Sleeper& set = store(bridge).sleeper;
    return set ? set : Sleeper(real_sleep);
}

std::string labeling::clean_file_name(std::string_view given) {
    const std::size_t slash = given.find_last_of("/\\");
    if (slash != std::string_view::npos) given.remove_prefix(slash + 1);
    // Control characters are single bytes in UTF-8, never part of a longer sequence.
    std::string kept;
    kept.reserve(given.size());
    for (char c : given) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x1F && byte != 0x7F) kept.push_back(c);
    }
    // At most 255 code points, cut only between whole UTF-8 sequences.
    return std::string(first_characters(trim_white_space(kept), FILE_NAME_LIMIT));
}

json::value labeling::begin(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::object& members = as_object(body, "The request body");
    const std::string_view quote_id = as_text(require(members, "quote"), "'quote'");
    const Account account = fetch_account(bridge);

    const KeptQuote* quote = store(bridge).quotes.find(job_id_of(quote_id));
    if (!quote || quote->owner() != account.owner) throw UserError(REFRESH_ESTIMATE);

    const std::vector<std::string> blocked = blocked_files(account.state);
    if (quote->holds_any(blocked)) throw UserError(NEEDS_REVIEW);

    const json::value& available = require(account.state.get_object(), "available");
    // Compared exactly, as the account service wrote it: 4.99999999999999999999 is
    // less than 5, though the nearest double is 5.
    const std::optional<int> balance = compare_exactly(available, quote->credits());
    if (!balance) throw WrongType("The account state's 'available' must be a number");
    if (*balance < 0) throw UserError(NOT_ENOUGH_CREDITS);

    json::array groups = quote->groups();
    json::array keys;
    keys.reserve(groups.size());
    for (const json::value& group : groups) keys.push_back(group.at("key"));
    const std::string id = new_uuid();
    SavedJobs on_disk(store(bridge));
    on_disk.keep(id);
    store(bridge).jobs.emplace(id, json::object{{"id", id},
                                         {"owner", account.owner},
                                         {"keys", std::move(keys)},
                                         {"groups", std::move(groups)},
                                         {"position", 0},
                                         {"status", "active"},
                                         {"requests", json::object{}}});
    on_disk.persist(bridge);
    return json::object{{"job", id}};
}

json::value labeling::step(Bridge& bridge, const json::value& body) {
    return step(bridge, body, sleeper_for(bridge));
}

json::value labeling::step(Bridge& bridge, const json::value& body, const Sleeper& sleep) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const StepRequest request = read_step_request(body);
    const Account account = fetch_account(bridge);
    const std::string id = job_id_of(request.job);
    json::value* record = store(bridge).jobs.if_contains(id);
    if (!record) throw UserError(RUN_NOT_FOUND);
    json::object& job = owned_job(*record, account.owner, RUN_NOT_FOUND);
    SavedJobs on_disk(store(bridge));
    on_disk.keep(id);
    const std::size_t position = position_to_step(job, *request.position);
    StepRun run(bridge, job, position, on_disk);
    if (position >= groups_of(job).size()) return run.complete_empty();
    run.prepare(request.file_name);
    const std::optional<json::value> settled =
        until_settled(ATTEMPTS, [&] { return run.attempt(*request.image); }, sleep);
    if (!settled) throw UserError(STILL_PROCESSING);
    return *settled;
}

json::value labeling::cancel(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::object& members = as_object(body, "The request body");
    const std::string_view job_given = job_text(members);
    const Account account = fetch_account(bridge);

    const std::string id = job_id_of(job_given);
    json::value* record = store(bridge).jobs.if_contains(id);
    if (!record) throw MissingMember(std::string(job_given));
    json::object& job = owned_job(*record, account.owner, CANCEL_NOT_FOUND);

    SavedJobs on_disk(store(bridge));
    on_disk.keep(id);
    const std::size_t position = stored_position(job);
    json::array& groups = groups_of(job);
    if (job.at("status").get_string() == "active" && position < groups.size()) {
        const json::object& group = groups[position].get_object();
        if (has_text(group, "server_key")) {
            const json::value* request_id =
                job.at("requests").get_object().if_contains(position_name(position));
            const json::value request = json::object{
                {"key", group.at("server_key")},
                {"request_id", request_id ? *request_id : json::value(nullptr)}};
            // A request that the account service no longer knows, or one that has
            // failed there, is labeling nothing: the run ends here all the same, and
            // the job keeps what the account service said in `cancel_answer`.
            try {
                const json::value answer = signin::call(bridge, "label/cancel", &request);
                const json::object* result = answer.if_object();
                if (!result || !counts_as_set(result->if_contains("cancelled"))) {
                    const json::value status = signin::call(bridge, "label/status", &request);
                    const json::object* state = status.if_object();
                    const json::value* reported = state ? state->if_contains("status") : nullptr;
                    if (!reported || *reported != "failed") throw UserError(ALREADY_LABELING);
                    job["cancel_answer"] = *state;
                }
            } catch (const NotKnownThere& refused) {
                job["cancel_answer"] = json::object{{"error", refused.what()}};
            }
        }
    }
    job["status"] = "cancelled";
    on_disk.persist(bridge);
    return json::object{{"ok", true}};
}

json::value labeling::acknowledge_delivery(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::object& members = as_object(body, "The request body");
    const json::value& job_given = require(members, "job");
    const json::value& position_given = require(members, "position");
    const json::value& owner = require(members, "owner");
    const Account account = fetch_account(bridge);

    json::value* record = job_given.is_string() ? store(bridge).jobs.if_contains(job_id_of(job_given.get_string()))
                                                : nullptr;
    if (account.owner != owner || !record) throw UserError(NOT_THIS_ACCOUNT);
    json::object& job = owned_job(*record, owner, NOT_THIS_ACCOUNT);

    SavedJobs on_disk(store(bridge));
    on_disk.keep(job_id_of(job_given.get_string()));
    json::array& groups = groups_of(job);
    const std::optional<std::size_t> position = position_of(position_given);
    if (!position || *position >= groups.size()) throw UserError(DELIVERY_NOT_FOUND);
    json::object& group = groups[*position].get_object();
    const json::value* request_id = job.at("requests").get_object().if_contains(position_name(*position));
    if (!is_number_two(group.if_contains("delivery_protocol")) || !has_text(group, "server_key") ||
        !request_id)
        throw UserError(DELIVERY_NOT_FOUND);

    if (!counts_as_set(group.if_contains("delivery_pending"))) {
        if (counts_as_set(group.if_contains("delivery_acknowledged")))
            return json::object{{"acknowledged", true}};
        throw UserError(NOT_READY);
    }
    const json::value request = json::object{{"key", group.at("server_key")}, {"request_id", *request_id}};
    const json::value answer = signin::call(bridge, "label/ack", &request);
    const json::object* result = answer.if_object();
    if (!result || !is_true(result->if_contains("acknowledged"))) throw UserError(NOT_CONFIRMED);
    group["delivery_pending"] = false;
    group["delivery_acknowledged"] = true;
    on_disk.persist(bridge);
    return json::object{{"acknowledged", true}};
}

void add_labeling_routes(RouteTable& table) {
    // Each route reads its required members first, so a body without one is refused
    // with the member's name before anything else happens.
    struct Row {
        const char* path;
        std::vector<std::string_view> required;
        Answer (*run)(Bridge&, const json::value&);
    };
    const Row rows[] = {
        {"/assess", {"items"}, [](Bridge& b, const json::value& v) -> Answer { return labeling::assess(b, v); }},
        {"/begin", {"quote"}, [](Bridge& b, const json::value& v) -> Answer { return labeling::begin(b, v); }},
        {"/step", {"job", "position", "image"}, [](Bridge& b, const json::value& v) -> Answer { return labeling::step(b, v); }},
        {"/cancel", {"job"}, [](Bridge& b, const json::value& v) -> Answer { return labeling::cancel(b, v); }},
        {"/label/ack", {"job", "position", "owner"},
         [](Bridge& b, const json::value& v) -> Answer { return labeling::acknowledge_delivery(b, v); }},
    };
    for (const Row& row : rows) {
        table.push_back({Method::post, row.path, true,
                         [required_members = row.required, run = row.run](Bridge& bridge, json::value body) {
                             for (std::string_view key : required_members) require(body, key);
                             return run(bridge, body);
                         }});
    }
}

}  // namespace quiltarium
