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
std::optional<std::size_t> position_of(const json::value& value) {
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::size_t>(value.get_int64());
    if (value.is_uint64()) return static_cast<std::size_t>(value.get_uint64());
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

}  // namespace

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
    if (!available.is_number()) throw WrongType("The account state's 'available' must be a number");
    if (available.to_number<double>() < static_cast<double>(quote->credits()))
        throw UserError(NOT_ENOUGH_CREDITS);

    json::array groups = quote->groups();
    json::array keys;
    keys.reserve(groups.size());
    for (const json::value& group : groups) keys.push_back(group.at("key"));
    const std::string id = new_uuid();
    store(bridge).jobs.emplace(id, json::object{{"id", id},
                                         {"owner", account.owner},
                                         {"keys", std::move(keys)},
                                         {"groups", std::move(groups)},
                                         {"position", 0},
                                         {"status", "active"},
                                         {"requests", json::object{}}});
    persist(bridge);
    return json::object{{"job", id}};
}

json::value labeling::step(Bridge& bridge, const json::value& body) {
    return step(bridge, body, sleeper_for(bridge));
}

json::value labeling::step(Bridge& bridge, const json::value& body, const Sleeper& sleep) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::object& members = as_object(body, "The request body");
    const std::string_view job_given = job_text(members);
    const json::value& position_given = require(members, "position");
    const json::value& image = require(members, "image");
    const json::value* file_name_given = members.if_contains("file_name");
    const Account account = fetch_account(bridge);

    json::value* record = store(bridge).jobs.if_contains(job_id_of(job_given));
    if (!record) throw UserError(RUN_NOT_FOUND);
    if (const json::object* raw = record->if_object(); raw && raw->if_contains("owner") &&
                                                     raw->at("owner") != account.owner)
        throw UserError(RUN_NOT_FOUND);
    json::object& job = checked_job(*record);
    if (job.at("owner") != account.owner) throw UserError(RUN_NOT_FOUND);
    const std::optional<std::size_t> position = position_of(position_given);
    if (job.at("status").get_string() != "active" || !position || *position != stored_position(job))
        throw UserError(REFRESH_RUN);
    json::array& groups = groups_of(job);
    const auto count = static_cast<std::int64_t>(job.at("keys").get_array().size());
    // A run with no group (a quote that needed nothing) has nothing to label: it
    // completes here without a hosted call.
    if (*position >= groups.size()) {
        job["status"] = "completed";
        persist(bridge);
        return json::object{{"position", *position}, {"status", "completed"}, {"count", count}};
    }

    // The request id of this position, made once and kept for every attempt of every
    // step at this position.
    json::object& requests = job.at("requests").get_object();
    const std::string slot = position_name(*position);
    if (!requests.contains(slot)) requests[slot] = new_uuid();
    const json::value request_id = requests.at(slot);

    json::object& group = groups[*position].get_object();
    if (file_name_given && file_name_given->is_string() && !file_name_given->get_string().empty()) {
        std::string cleaned = clean_file_name(file_name_given->get_string());
        if (!cleaned.empty() && !group.contains("file_name")) group["file_name"] = std::move(cleaned);
    }
    // Stored before any contact with the account service: a step repeated after a
    // crash or a lost answer sends this same request id.
    persist(bridge);

    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        json::value answer;
        if (has_text(group, "server_key")) {
            const json::value request = json::object{{"request_id", request_id},
                                                     {"key", group.at("server_key")}};
            answer = signin::call(bridge, "label/status", &request);
        } else {
            json::object request{{"request_id", request_id},
                                 {"files", group.at("files")},
                                 {"image", image},
                                 {"queue_protocol", 1},
                                 {"delivery_protocol", 2}};
            if (has_text(group, "file_name")) request["file_name"] = group.at("file_name");
            const json::value sent = std::move(request);
            answer = signin::call(bridge, "label", &sent);
        }
        const json::object& result = label_result(answer);
        // The delivery checkpoint (what delivery_receipt records). A result that
        // confirms local delivery settles the step as delivered or complete, and it
        // reaches the disk with that outcome's write, one write for both; when the
        // outcome is refused for a missing member, it is written before the refusal.
        Recorded recorded = record_result(job, *position, result);
        const auto settled_member = [&](std::string_view key) -> const json::value& {
            const json::value* value = result.if_contains(key);
            if (!value) {
                if (recorded.confirmed) persist(bridge);
                throw MissingMember(std::string(key));
            }
            return *value;
        };

        const json::value& status_value = require(result, "status");
        const std::string_view status =
            status_value.is_string() ? std::string_view(status_value.get_string()) : std::string_view();
        const json::value* queue_state = result.if_contains("queue_state");
        const bool capacity = queue_state && queue_state->is_string() && queue_state->get_string() == "capacity";

        if (status == "pending" && queue_state && !queue_state->is_null() && !capacity) {
            if (queue_state->is_string() && is_queued_state(queue_state->get_string())) {
                const json::value* key = result.if_contains("key");
                if (!counts_as_set(key)) throw MissingMember("key");
                if (!key->is_string()) throw WrongType("The label result's 'key' must be text");
                if (counts_as_set(result.if_contains("request_id"))) {
                    const json::value& id = result.at("request_id");
                    if (!id.is_string()) throw UserError("Invalid id");
                    requests[slot] = canonical_uuid(id.get_string());
                }
                group["server_key"] = *key;
                persist(bridge);
            }
            const json::value* retry = result.if_contains("retry_after");
            const json::value* reason = result.if_contains("reason");
            return json::object{{"position", *position},
                                {"status", "active"},
                                {"count", count},
                                {"pending", true},
                                {"retry_after", retry ? *retry : json::value(3)},
                                {"queue_state", *queue_state},
                                {"reason", reason ? *reason : json::value(nullptr)}};
        }
        // A failed design ends: the run moves on, with the credit state the service gave.
        const auto failed = [&](json::value no_credit_used) {
            const json::value key = group.at("key");
            advance(job);
            persist(bridge);
            return json::object{{"position", job.at("position")},
                                {"status", job.at("status")},
                                {"count", count},
                                {"failed", true},
                                {"no_credit_used", std::move(no_credit_used)},
                                {"key", key}};
        };
        if (status == "failed" && is_true(result.if_contains("no_credit_used")))
            return failed(true);
        if (status == "failed" && !capacity &&
            ++store(bridge).unsettled_failures[failure_slot(job, *position)] >= UNSETTLED_FAILURES) {
            store(bridge).unsettled_failures.erase(failure_slot(job, *position));
            const json::value* credit = result.if_contains("no_credit_used");
            return failed(credit ? *credit : json::value(nullptr));
        }
        if (status == "delivered") {
            const json::value delivered_key = settled_member("key");
            advance(job);
            persist(bridge);
            return json::object{{"position", job.at("position")},
                                {"status", job.at("status")},
                                {"count", count},
                                {"delivered_key", delivered_key}};
        }
        if (status == "complete") {
            const json::value saved = settled_member("saved");
            const json::value key = group.at("key");
            advance(job);
            persist(bridge);
            json::object answer_body{{"position", job.at("position")},
                                     {"status", job.at("status")},
                                     {"count", count},
                                     {"key", key},
                                     {"saved", saved}};
            if (recorded.receipt) answer_body["delivery_receipt"] = std::move(*recorded.receipt);
            return answer_body;
        }
        if (capacity) {
            const json::value* retry = result.if_contains("retry_after");
            return json::object{{"position", *position},
                                {"status", "active"},
                                {"count", count},
                                {"pending", true},
                                {"retry_after", retry ? *retry : json::value(10)}};
        }
        // Not settled: wait, then ask again (or submit again with the same request id).
        sleep(std::chrono::seconds(1));
    }
    throw UserError(STILL_PROCESSING);
}

json::value labeling::cancel(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::object& members = as_object(body, "The request body");
    const std::string_view job_given = job_text(members);
    const Account account = fetch_account(bridge);

    const std::string id = job_id_of(job_given);
    json::value* record = store(bridge).jobs.if_contains(id);
    if (!record) throw MissingMember(std::string(job_given));
    if (const json::object* raw = record->if_object(); raw && raw->if_contains("owner") &&
                                                     raw->at("owner") != account.owner)
        throw UserError(CANCEL_NOT_FOUND);
    json::object& job = checked_job(*record);
    if (job.at("owner") != account.owner) throw UserError(CANCEL_NOT_FOUND);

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
    persist(bridge);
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
    if (const json::object* raw = record->if_object(); raw && raw->if_contains("owner") &&
                                                     raw->at("owner") != owner)
        throw UserError(NOT_THIS_ACCOUNT);
    json::object& job = checked_job(*record);
    if (job.at("owner") != owner) throw UserError(NOT_THIS_ACCOUNT);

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
    persist(bridge);
    return json::object{{"acknowledged", true}};
}

void add_labeling_routes(RouteTable& table) {
    // Each route reads its required members first, so a body without one is refused
    // with the member's name before anything else happens.
    struct Row {
        const char* path;
        std::vector<std::string_view> required;
        json::value (*run)(Bridge&, const json::value&);
        std::string (*write)(Bridge&, const json::value&) = nullptr;  // answers as text
    };
    const Row rows[] = {
        {"/assess", {"items"}, labeling::assess, labeling::assess_text},
        {"/begin", {"quote"}, labeling::begin},
        {"/step", {"job", "position", "image"}, [](Bridge& b, const json::value& v) { return labeling::step(b, v); }},
        {"/cancel", {"job"}, labeling::cancel},
        {"/label/ack", {"job", "position", "owner"}, labeling::acknowledge_delivery},
    };
    for (const Row& row : rows) {
        Route route{Method::post, row.path, true,
                    [required_members = row.required, run = row.run](Bridge& bridge, json::value body) {
                        for (std::string_view key : required_members) require(body, key);
                        return run(bridge, body);
                    }};
        if (row.write)
            route.write = [required_members = row.required, write = row.write](Bridge& bridge, json::value body) {
                for (std::string_view key : required_members) require(body, key);
                return write(bridge, body);
            };
        table.push_back(std::move(route));
    }
}

}  // namespace quiltarium
