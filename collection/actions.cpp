// The collection actions: the loopback routes through which the page starts a
// plan and moves it forward chunk by chunk, in step with the account service's
// credit-funded batch labeling. The batch itself (upload, checkout, receipt,
// import) runs through the pass-through batch routes; these routes only decide
// which chunk comes next and record what became of its hosted job.
#include <algorithm>
#include <array>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "collection/collection.hpp"
#include "signin/signin.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"

namespace quiltarium {

namespace {

constexpr std::int64_t MAX_CAPACITY = 5'000;
constexpr const char* NOT_CONNECTED = "Credit-funded labeling is being connected";

// The owner of the signed-in account: `customer` of a fresh account state.
json::value current_owner(Bridge& bridge) {
    const json::value account = signin::hosted_state(bridge);
    return account.as_object().at("customer");
}

// A hosted batch answer as an object; any other JSON value is refused with a
// message that names the operation.
json::object hosted(Bridge& bridge, std::string_view operation, const json::value& request) {
    json::value answer = signin::call(bridge, operation, &request);
    if (!answer.is_object())
        throw WrongType("The account service's " + std::string(operation) +
                        " answer is not a JSON object");
    return std::move(answer.as_object());
}

bool set(const json::object& answer, std::string_view key) {
    return counts_as_set(answer.if_contains(key));
}

// The batch configuration, checked for credit-funded readiness.
json::object ready_config(Bridge& bridge) {
    json::object config = hosted(bridge, "batch/config", json::object{});
    const json::value* wallet = config.if_contains("wallet");
    if (!set(config, "ready") || !wallet || !wallet->is_bool() || !wallet->get_bool())
        throw UserError(NOT_CONNECTED);
    return config;
}

// The most families one chunk may hold: the smaller of 5,000 and `maximum`
// (absent: 0). A value that is not a number is passed on as it is, for the plan
// store to refuse as an unavailable capacity.
json::value capacity_of(const json::object& config) {
    const json::value* maximum = config.if_contains("maximum");
    if (!maximum) return json::value(std::int64_t{0});
    if (maximum->is_int64()) return std::min(maximum->get_int64(), MAX_CAPACITY);
    if (maximum->is_uint64()) return MAX_CAPACITY;
    if (maximum->is_double() && maximum->get_double() >= static_cast<double>(MAX_CAPACITY))
        return MAX_CAPACITY;
    return *maximum;
}

json::value plan_answer(json::value summary) {
    return json::object{{"plan", std::move(summary)}};
}

json::object job_request(const json::value& job) {
    return json::object{{"job", job}};
}

json::value start(Bridge& bridge, CollectionPlans& plans, const json::value& owner,
                  json::value& body) {
    as_object(body, "The request body");
    const json::object batches = hosted(bridge, "batch/state", json::object{});
    if (set(batches, "jobs")) throw UserError("Finish the current batch first");
    ready_config(bridge);
    // The selection is moved into the plan: a whole collection is megabytes.
    json::value* groups = body.as_object().if_contains("groups");
    return plan_answer(plans.create(owner, groups ? std::move(*groups) : json::value(nullptr)));
}

json::value next(Bridge& bridge, CollectionPlans& plans, const json::value& owner) {
    const json::object config = ready_config(bridge);
    std::optional<json::object> chunk = plans.chunk(owner, capacity_of(config));
    if (!chunk) return plan_answer(plans.summary(owner));

    if (const json::value* job = chunk->if_contains("job")) {
        const json::object status = hosted(bridge, "batch/wallet-status", job_request(*job));
        if (status.empty())
            throw UserError("The saved collection job could not be found. Stop the remaining "
                            "plan before starting again.");
        const json::value* state = status.if_contains("state");
        if (state && *state == "imported") {
            return plan_answer(plans.advance(owner, std::string(as_text(*job, "job"))));
        }
        if (state && *state == "cancelled") {
            plans.cancelled(owner, *job);
            return plan_answer(plans.summary(owner));
        }
        json::object answer{{"plan", plans.summary(owner)}, {"job", *job}};
        return answer;
    }

    // The request id was saved before this call: a retry after a lost answer sends
    // the same id with the same families, and the service gives the same job.
    const json::value request_id = chunk->at("request_id");
    const json::object prepared =
        hosted(bridge, "batch/prepare",
               json::object{{"wallet", true},
                            {"groups", std::move(chunk->at("groups"))},
                            {"request_id", request_id}});
    if (set(prepared, "empty")) {
        plans.advance(owner, std::nullopt);
    } else {
        const json::value* job = prepared.if_contains("job");
        if (!job) throw MissingMember("job");
        plans.attach(owner, request_id, as_text(*job, "The prepared job"));
    }
    json::object answer{{"plan", plans.summary(owner)}};
    if (set(prepared, "job")) answer["job"] = prepared.at("job");
    return answer;
}

json::value ack(Bridge& bridge, CollectionPlans& plans, const json::value& owner,
                const json::value& body) {
    const std::string job = canonical_uuid(as_text(require(body, "job"), "job"));
    const json::object status = hosted(bridge, "batch/wallet-status", job_request(json::value(job)));
    const json::value* state = status.if_contains("state");
    if (status.empty() || !state || *state != "imported")
        throw UserError("Import the batch labels first");
    return plan_answer(plans.advance(owner, job));
}

// The job of the owner's open chunk, or null.
json::value job_of(const json::value& summary) {
    const json::value* job = summary.is_object() ? summary.as_object().if_contains("job") : nullptr;
    return counts_as_set(job) ? *job : json::value(nullptr);
}

// A batch that has not been paid for and has not gone past checkout is
// withdrawn at the account service and its chunk closed as not done (the plan
// pauses). True when it was.
bool cancel_unpaid(Bridge& bridge, CollectionPlans& plans, const json::value& owner, const json::value& job,
                   const json::object& status) {
    const json::value* state = status.if_contains("state");
    const bool unpaid = !status.empty() && !set(status, "paid");
    if (!unpaid || !state || (*state != "uploading" && *state != "checkout")) return false;
    const json::value request = job_request(job);
    signin::call(bridge, "batch/cancel", &request);
    plans.cancelled(owner, job);
    return true;
}

json::value stop(Bridge& bridge, CollectionPlans& plans, const json::value& owner) {
    const json::value job = job_of(plans.summary(owner));
    if (!job.is_null()) {
        const json::object status = hosted(bridge, "batch/wallet-status", job_request(job));
        cancel_unpaid(bridge, plans, owner, job, status);
    }
    return plan_answer(plans.stop(owner));
}

// A plan stopped while its batch was paid for keeps that job, and the credits
// are spent: the page goes on collecting the batch (its labels onto the designs,
// the import, /collection/ack) until it is delivered, after a reload or a
// restart too. Answers the job while there is something to collect. A job the
// service has imported already is counted as done here, as ack would; one that
// is cancelled or unknown there holds nothing to collect; one that turns out
// unpaid and not past checkout is cancelled as at stop. Active and paused plans
// carry their batch through next, and are answered as they are.
//
// A plan stopped while the answer to its chunk's prepare was lost may have a
// batch at the account service that it never heard of, and that batch would
// refuse every new plan ("Finish the current batch first"): the same request
// id and families are sent again, as next does, so that the service names that
// batch (or one that nothing has paid for yet), which is then cancelled unpaid.
json::value deliver(Bridge& bridge, CollectionPlans& plans, const json::value& owner) {
    if (std::optional<json::object> open = plans.stopped_chunk(owner)) {
        const json::value request_id = open->at("request_id");
        const json::object prepared =
            hosted(bridge, "batch/prepare",
                   json::object{{"wallet", true}, {"groups", std::move(open->at("groups"))}, {"request_id", request_id}});
        if (set(prepared, "empty")) return plan_answer(plans.advance(owner, std::nullopt));
        const json::value* prepared_job = prepared.if_contains("job");
        if (!prepared_job) throw MissingMember("job");
        plans.attach(owner, request_id, as_text(*prepared_job, "The prepared job"));
    }
    const json::value summary = plans.summary(owner);
    const json::value job = job_of(summary);
    if (job.is_null() || summary.at("state") != "stopped") return plan_answer(summary);
    const json::object status = hosted(bridge, "batch/wallet-status", job_request(job));
    const json::value* state = status.if_contains("state");
    if (status.empty() || (state && *state == "cancelled")) return plan_answer(summary);
    if (state && *state == "imported")
        return plan_answer(plans.advance(owner, std::string(as_text(job, "job"))));
    if (cancel_unpaid(bridge, plans, owner, job, status)) return plan_answer(plans.stop(owner));
    return json::object{{"plan", summary}, {"job", job}};
}

constexpr std::array<std::string_view, 7> ACTIONS = {"start", "next", "ack",    "pause",
                                                     "resume", "stop", "deliver"};

}  // namespace

json::value collection::collection_action(Bridge& bridge, std::string_view action, json::value body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    if (std::find(ACTIONS.begin(), ACTIONS.end(), action) == ACTIONS.end())
        throw UserError("Invalid collection action");
    const json::value owner = current_owner(bridge);
    CollectionPlans& plans = collection::plans(bridge);
    plans.require_available();
    if (action == "start") return start(bridge, plans, owner, body);
    if (action == "next") return next(bridge, plans, owner);
    if (action == "ack") return ack(bridge, plans, owner, body);
    if (action == "pause") return plan_answer(plans.pause(owner));
    if (action == "resume") return plan_answer(plans.resume(owner));
    if (action == "deliver") return deliver(bridge, plans, owner);
    return stop(bridge, plans, owner);
}

json::value collection::collection_state(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::value owner = current_owner(bridge);
    return plan_answer(collection::plans(bridge).summary(owner));
}

json::value collection::batch_cancel(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    json::value answer = signin::call(bridge, "batch/cancel", &body);
    const json::value owner = current_owner(bridge);
    const json::object* members = body.if_object();
    const json::value* job = members ? members->if_contains("job") : nullptr;
    collection::plans(bridge).cancelled(owner, job ? *job : json::value(nullptr));
    return answer;
}

namespace {

// The plan store's place among the bridge's parts: empty until the store is
// first used.
struct PlanStorePlace {
    std::shared_ptr<CollectionPlans> store;
};

}  // namespace

CollectionPlans& collection::plans(Bridge& bridge) {
    std::shared_ptr<PlanStorePlace> place = bridge.find_part<PlanStorePlace>();
    if (!place) {
        place = std::make_shared<PlanStorePlace>();
        bridge.set_part(place);
    }
    if (!place->store) place->store = std::make_shared<CollectionPlans>(bridge.folder);
    return *place->store;
}

void collection::open_collection_plans(Bridge& bridge) {
    // The file is read when the store is first used, not here: a start does not
    // wait for a plan of megabytes that serving its first requests does not need.
    const std::unique_lock<BridgeLock> held = bridge.hold();
    bridge.set_part(std::make_shared<PlanStorePlace>());
}

json::value collection::plan_summary(Bridge& bridge, const json::value& owner) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    return plans(bridge).summary(owner);
}

void add_collection_routes(RouteTable& table) {
    table.push_back({Method::get, "/collection/state", true,
                     [](Bridge& bridge, const json::value&) { return collection::collection_state(bridge); }});
    for (std::string_view action : ACTIONS) {
        table.push_back({Method::post, "/collection/" + std::string(action), true,
                         [action](Bridge& bridge, json::value body) {
                             return collection::collection_action(bridge, action, std::move(body));
                         }});
    }
    table.push_back({Method::post, "/batch/cancel", true, collection::batch_cancel});
}

}  // namespace quiltarium
