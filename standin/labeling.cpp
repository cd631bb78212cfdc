// The stand-in's labeling: label requests that move through the queue states as
// their plan says, credits charged once per finished label, labels that a later
// `restore` hands back, delivery acknowledgements, and the backup of free labels.
// A label sent again with a known request id continues that request; it never
// makes a second one.
#include <algorithm>

#include "standin/internal.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace quiltarium::standin::detail {

namespace {

// check_outcome accepts only these names. Queued, capacity, unsettled and processing keep a
// request pending; the failed, delivered and complete names end it, except failed_charged.
constexpr std::string_view KNOWN_OUTCOMES[] = {
    "waiting",     "leased",         "dispatched", "settling", "capacity",    "unsettled",
    "failed_free", "failed_charged", "delivered",  "complete", "complete_ack", "processing"};

bool queued(std::string_view outcome) {
    return outcome == "waiting" || outcome == "leased" || outcome == "dispatched" || outcome == "settling";
}

// Relies on check_outcome having run: an object without a string "outcome" member throws from at
// or get_string.
std::string_view outcome_name(const json::value& outcome) {
    if (outcome.is_string()) return outcome.get_string();
    return outcome.as_object().at("outcome").get_string();
}

void check_outcome(const json::value& outcome) {
    const json::value* name = &outcome;
    if (outcome.is_object()) name = outcome.as_object().if_contains("outcome");
    if (!name || !name->is_string() ||
        std::find(std::begin(KNOWN_OUTCOMES), std::end(KNOWN_OUTCOMES), name->get_string()) ==
            std::end(KNOWN_OUTCOMES))
        throw UserError("labeling: an outcome must be one of the known outcome names, alone or as "
                        "{\"outcome\": name, ...extra answer members}");
}

// A missing "outcomes" gets the same message that checked_outcomes gives for an empty or non-list
// value.
std::vector<json::value> read_outcomes(const json::object& body) {
    const json::value* outcomes = body.if_contains("outcomes");
    if (!outcomes) throw UserError("labeling: 'outcomes' must be a non-empty list");
    return checked_outcomes(*outcomes);
}

// An empty string counts as absent, so {"request_id": ""} is treated like no request id.
std::optional<std::string> text(const json::object& body, std::string_view key) {
    const json::value* value = body.if_contains(key);
    if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
    return std::string(value->get_string());
}

Account* account_of(Data& data, std::string_view customer) {
    for (Account& account : data.accounts)
        if (account.customer == customer) return &account;
    return nullptr;
}

// Names the label by file_name, or else by the first 12 characters of the first file fingerprint.
// The files list is non-empty wherever a request is built, so front() has an element.
json::object saved_label(const LabelRequest& request) {
    return json::object{{"key", request.key},
                        {"name", request.file_name.empty() ? request.files.front().substr(0, 12)
                                                           : request.file_name},
                        {"tags", json::array{"embroidery", "stand-in"}},
                        {"files", json::array(request.files.begin(), request.files.end())}};
}

// Makes the finished label of `request` restorable under its key.
void keep_request_label(LabelingData& labeling, const LabelRequest& request) {
    // The file fingerprints become aliases of the key, which is how restore later finds this label
    // from any one of its files.
    keep_label(labeling, request.customer, request.files, request.key, saved_label(request));
}

// The charged flag makes the charge happen once per request however many finishing answers repeat.
// Credits never go below 0, and a request whose customer matches no account is marked charged with
// nothing taken.
void charge(Data& data, LabelRequest& request) {
    if (request.charged) return;
    request.charged = true;
    if (Account* account = account_of(data, request.customer))
        account->credits = std::max<std::int64_t>(0, account->credits - 1);
}

// The next answer of `request` to label or label/status.
Answer next_answer(Data& data, LabelRequest& request) {
    // The plan's next outcome comes first. A finished request with an empty plan repeats its last
    // outcome, and an unfinished one answers complete.
    json::value outcome;
    if (!request.plan.empty()) {
        outcome = request.plan.front();
        request.plan.pop_front();
    } else if (request.finished) {
        outcome = request.last;
    } else {
        outcome = "complete";
    }
    const std::string name(outcome_name(outcome));
    ++request.calls;
    request.last = outcome;

    json::object answer{{"request_id", request.request_id}, {"delivery_protocol", 2}};
    if (queued(name)) {
        answer["status"] = "pending";
        answer["queue_state"] = name;
        answer["key"] = request.key;
    } else if (name == "capacity") {
        // Capacity replaces the whole answer, so it carries neither request_id nor
        // delivery_protocol.
        answer = json::object{{"status", "pending"}, {"queue_state", "capacity"}};
    } else if (name == "unsettled") {
        answer["status"] = "pending";
    } else if (name == "processing") {
        answer["status"] = "processing";
        answer["key"] = request.key;
    } else if (name == "failed_free") {
        answer["status"] = "failed";
        answer["no_credit_used"] = true;
        answer["key"] = request.key;
        request.finished = true;
    } else if (name == "failed_charged") {
        answer["status"] = "failed";
        answer["key"] = request.key;
        charge(data, request);
    } else if (name == "delivered") {
        answer["status"] = "delivered";
        answer["key"] = request.key;
        answer["acknowledgment_required"] = false;
        charge(data, request);
        keep_request_label(data.labeling, request);
        request.finished = true;
    } else {  // complete, complete_ack
        // complete_ack asks for an acknowledgement unless one was already given, and a plain
        // complete withdraws the request. The answer shows true only until label/ack confirms.
        if (name == "complete_ack" && !request.acknowledged) request.acknowledgment_required = true;
        if (name == "complete") request.acknowledgment_required = false;
        answer["status"] = "complete";
        answer["key"] = request.key;
        answer["saved"] = saved_label(request);
        answer["acknowledgment_required"] = request.acknowledgment_required && !request.acknowledged;
        charge(data, request);
        keep_request_label(data.labeling, request);
        request.finished = true;
    }
    // Extra members of a scripted outcome ("retry_after", "reason", or a member
    // taken away with null) go into the answer as they stand.
    if (outcome.is_object()) {
        // A null value removes that member, except "reason", which is kept as null. Example:
        // {"outcome": "waiting", "retry_after": 5} adds retry_after 5, while {"outcome":
        // "complete", "key": null} drops key.
        for (const auto& member : outcome.get_object()) {
            if (member.key() == "outcome") continue;
            if (member.value().is_null() && member.key() != "reason") answer.erase(member.key());
            else answer[member.key()] = member.value();
        }
    }
    return json_answer(200, answer);
}

Answer label(Data& data, Account& account, const json::object& body) {
    const std::optional<std::string> request_id = text(body, "request_id");
    const json::value* files = body.if_contains("files");
    if (!request_id) return function_error(400, "A label request needs its request_id");
    // A known request id continues that request and ignores the files and image sent again; only a
    // different customer is refused with 409.
    auto known = data.labeling.requests.find(*request_id);
    if (known != data.labeling.requests.end()) {
        if (known->second.customer != account.customer)
            return function_error(409, "This request id belongs to another request");
        return next_answer(data, known->second);
    }
    // The checks run in a fixed order: request id, files, each file a string, image, then credits.
    // So a request that fails several checks gets the first refusal only.
    if (!files || !files->is_array() || files->get_array().empty())
        return function_error(400, "A label request needs its files");
    LabelRequest request;
    request.request_id = *request_id;
    request.customer = account.customer;
    for (const json::value& file : files->get_array()) {
        if (!file.is_string()) return function_error(400, "Files must be fingerprint texts");
        request.files.emplace_back(file.get_string());
    }
    if (!body.contains("image")) return function_error(400, "A label request needs its image");
    // Only a positive balance is needed to start. The credit itself is taken later, when an
    // outcome charges.
    if (account.credits <= 0) return function_error(402, "Not enough organization credits");
    request.file_name = text(body, "file_name").value_or("");
    request.key = label_key(account.customer, request.files);
    std::vector<json::value> plan = data.labeling.default_plan;
    // A plan queued through /control/labeling/plan wins over the default plan, and each queued
    // plan serves one new request.
    if (!data.labeling.plans.empty()) {
        plan = data.labeling.plans.front();
        data.labeling.plans.pop_front();
    }
    request.plan.assign(plan.begin(), plan.end());
    // The same customer and files always give the same key, so a new request for them takes over
    // the key, and by_key finds the newest request.
    data.labeling.request_of_key[request.key] = request.request_id;
    LabelRequest& stored = data.labeling.requests[request.request_id] = std::move(request);
    return next_answer(data, stored);
}

LabelRequest* by_key(Data& data, const Account& account, const json::object& body) {
    const std::optional<std::string> key = text(body, "key");
    if (!key) return nullptr;
    auto id = data.labeling.request_of_key.find(*key);
    if (id == data.labeling.request_of_key.end()) return nullptr;
    // request_of_key and requests change together in label and forget, so at() finds the id. A key
    // of another customer answers as unknown.
    LabelRequest& request = data.labeling.requests.at(id->second);
    return request.customer == account.customer ? &request : nullptr;
}

Answer restore(Data& data, Account& account, const json::object& body) {
    const json::value* hashes = body.if_contains("hashes");
    if (!hashes || !hashes->is_array()) return function_error(400, "restore needs 'hashes'");
    // Hashes that name no alias are skipped. Several hashes naming one key give one restored entry
    // and one alias each.
    if (hashes->get_array().size() > 2000) return function_error(413, "At most 2000 hashes per restore");
    json::object restored, aliases;
    // Taking these references through operator[] adds empty entries for a customer who has none
    // yet.
    const json::object& known_aliases = data.labeling.aliases[account.customer];
    const json::object& known_labels = data.labeling.labels[account.customer];
    for (const json::value& hash : hashes->get_array()) {
        if (!hash.is_string()) return function_error(400, "Hashes must be texts");
        const json::value* key = known_aliases.if_contains(hash.get_string());
        if (!key) continue;
        aliases[hash.get_string()] = *key;
        if (const json::value* saved = known_labels.if_contains(key->get_string()))
            restored[key->get_string()] = *saved;
    }
    return json_answer(200, json::object{{"restored", std::move(restored)}, {"aliases", std::move(aliases)}});
}

}  // namespace

std::vector<json::value> checked_outcomes(const json::value& list) {
    if (!list.is_array() || list.get_array().empty())
        throw UserError("labeling: 'outcomes' must be a non-empty list");
    std::vector<json::value> out;
    for (const json::value& outcome : list.get_array()) {
        check_outcome(outcome);
        out.push_back(outcome);
    }
    return out;
}

// Joins the customer and the files with ":", then keeps "lbl_" plus the first 24 hex digits of its
// SHA-256. Example: customer "c1" with files ["a", "b"] hashes "c1:a:b". The order of the files
// changes the key.
std::string label_key(std::string_view customer, const std::vector<std::string>& files) {
    std::string joined(customer);
    for (const std::string& file : files) joined += ":" + file;
    return "lbl_" + sha256_hex(joined).substr(0, 24);
}

void keep_label(LabelingData& labeling, const std::string& customer, const std::vector<std::string>& files,
                const std::string& key, json::value saved) {
    // A file already aliased to another key now points at this one, so restore hands back the
    // newest label that holds the file.
    labeling.labels[customer][key] = std::move(saved);
    for (const std::string& file : files) labeling.aliases[customer][file] = key;
}

std::optional<Answer> serve_labeling(Data& data, Account& account, std::string_view operation,
                                     json::object& body) {
    constexpr std::string_view OPERATIONS[] = {"restore",   "label",     "label/status", "label/cancel",
                                               "label/ack", "backup/free-labels", "state"};
    if (std::find(std::begin(OPERATIONS), std::end(OPERATIONS), operation) == std::end(OPERATIONS))
        return std::nullopt;
    // Each unauthorized count refuses one labeling operation, "state" included, before anything
    // else is checked. With times 3 the next three calls answer 401.
    if (data.labeling.unauthorized > 0) {
        --data.labeling.unauthorized;
        return function_error(401, "Not signed in");
    }
    // Returning nullopt lets the caller answer state from the account.
    if (operation == "state") return std::nullopt;  // the shared account state
    if (operation == "restore") return restore(data, account, body);
    if (operation == "label") return label(data, account, body);
    if (operation == "backup/free-labels") {
        const json::value* designs = body.if_contains("designs");
        json::array& kept = data.labeling.backups[account.customer];
        // Each call appends one entry, null when "designs" is absent, and the answer gives that
        // customer's count.
        kept.push_back(designs ? *designs : json::value(nullptr));
        return json_answer(200, json::object{{"ok", true}, {"backups", kept.size()}});
    }
    LabelRequest* request = by_key(data, account, body);
    if (!request) return function_error(404, "Label request not found");
    if (operation == "label/status") return next_answer(data, *request);
    if (operation == "label/cancel") {
        const std::string_view last = request->last.is_null() ? "" : outcome_name(request->last);
        // Only a request that has not answered yet, or whose last answer was waiting or capacity,
        // can be withdrawn. The plan is cleared and last becomes failed_free, so later status
        // calls repeat a free failure.
        const bool withdrawable = !request->finished && !request->cancelled &&
                                  (last.empty() || last == "waiting" || last == "capacity");
        if (withdrawable) {
            request->cancelled = true;
            request->finished = true;
            request->plan.clear();
            request->last = "failed_free";
        }
        return json_answer(200, json::object{{"cancelled", withdrawable}});
    }
    // label/ack
    const bool confirmable = request->finished && !request->last.is_null() &&
                             outcome_name(request->last).starts_with("complete");
    // Only a finished request whose last outcome starts with "complete" can be confirmed. After a
    // plain complete nothing was required, so the answer is acknowledged false.
    if (confirmable && request->acknowledgment_required) request->acknowledged = true;
    return json_answer(200, json::object{{"acknowledged", confirmable && request->acknowledged}});
}

std::optional<Answer> control_labeling(Data& data, const Incoming& request, std::string_view path) {
    if (!path.starts_with("/control/labeling/")) return std::nullopt;
    const bool post = request.method == "POST";
    json::object body;
    // Only a POST body is read, and a non-object body is refused. GET reads such as /requests and
    // /backups see an empty body.
    if (post && !request.body.empty()) {
        json::value parsed = parse_json(request.body);
        if (!parsed.is_object()) throw UserError("labeling: expected a JSON object");
        body = std::move(parsed.get_object());
    }
    LabelingData& labeling = data.labeling;
    if (path == "/control/labeling/plan" && post) {
        const std::vector<json::value> outcomes = read_outcomes(body);
        if (const std::optional<std::string> id = text(body, "request_id")) {
            auto found = labeling.requests.find(*id);
            if (found == labeling.requests.end()) throw UserError("labeling: no such request");
            // The outcomes are appended to that request's plan and the request is unfinished, so
            // its next status answer takes them. The count of queued plans in the answer is
            // unchanged.
            found->second.plan.insert(found->second.plan.end(), outcomes.begin(), outcomes.end());
            found->second.finished = false;
        } else {
            const json::value* times = body.if_contains("times");
            // A missing or non-integer times means 1. The range 1 to 100000 is checked only after
            // that.
            const std::int64_t count = times && times->is_int64() ? times->get_int64() : 1;
            if (count < 1 || count > 100'000) throw UserError("labeling: 'times' must be 1 to 100000");
            for (std::int64_t i = 0; i < count; ++i) labeling.plans.push_back(outcomes);
        }
        return json_answer(200, json::object{{"plans", labeling.plans.size()}});
    }
    if (path == "/control/labeling/default" && post) {
        labeling.default_plan = read_outcomes(body);
        return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/control/labeling/unauthorized" && post) {
        const json::value* times = body.if_contains("times");
        // A negative times becomes 0, and a missing or non-integer times means 1 refusal.
        labeling.unauthorized = times && times->is_int64() ? std::max<std::int64_t>(0, times->get_int64()) : 1;
        return json_answer(200, json::object{{"ok", true}});
    }
    if ((path == "/control/labeling/failures" || path == "/control/labeling/labels") && post) {
        const std::optional<std::string> email = text(body, "email");
        Account* account = email ? data.find_account(*email) : nullptr;
        if (!account) throw UserError("labeling: 'email' must name a seeded account");
        if (path == "/control/labeling/failures") {
            const json::value* failures = body.if_contains("label_failures");
            if (!failures || !failures->is_array()) throw UserError("labeling: 'label_failures' must be a list");
            account->extra["label_failures"] = *failures;
            return json_answer(200, json::object{{"ok", true}});
        }
        // {"labels": [{"files": [...], "key"?: text, "saved"?: value}]}: labels the
        // account already holds.
        const json::value* labels = body.if_contains("labels");
        if (!labels || !labels->is_array()) throw UserError("labeling: 'labels' must be a list");
        for (const json::value& item : labels->get_array()) {
            const json::object* label = item.if_object();
            const json::value* files = label ? label->if_contains("files") : nullptr;
            if (!files || !files->is_array() || files->get_array().empty())
                throw UserError("labeling: each label needs 'files'");
            LabelRequest held;
            held.customer = account->customer;
            for (const json::value& file : files->get_array()) {
                if (!file.is_string()) throw UserError("labeling: 'files' must be texts");
                held.files.emplace_back(file.get_string());
            }
            // Without a key, one is derived from "held:" and the first file. Held labels are only
            // made restorable and enter no request, so label/status does not know them.
            held.key = text(*label, "key").value_or("lbl_" + sha256_hex("held:" + held.files.front()).substr(0, 24));
            keep_request_label(labeling, held);
            // A given "saved" value replaces the stored label that keep_request_label built.
            if (const json::value* saved = label->if_contains("saved"))
                labeling.labels[held.customer][held.key] = *saved;
        }
        return json_answer(200, json::object{{"ok", true}});
    }
    // {"key": text}: the account service forgets the label request of that key, as
    // a hosted service that lost or expired it would; label/status, label/cancel
    // and label/ack then answer 404 "Label request not found".
    if (path == "/control/labeling/forget" && post) {
        const std::optional<std::string> key = text(body, "key");
        auto id = key ? labeling.request_of_key.find(*key) : labeling.request_of_key.end();
        if (id == labeling.request_of_key.end()) throw UserError("labeling: 'key' must name a known request");
        // The kept label and its aliases stay, so restore still hands the label back after the
        // request is forgotten.
        labeling.requests.erase(id->second);
        labeling.request_of_key.erase(id);
        return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/control/labeling/requests") {
        json::array out;
        // The listing shows each request's bookkeeping, so a test can see how many answers a
        // request gave and whether it was charged, acknowledged or cancelled.
        for (const auto& [id, r] : labeling.requests) {
            out.push_back(json::object{{"request_id", id},
                                       {"key", r.key},
                                       {"customer", r.customer},
                                       {"files", json::array(r.files.begin(), r.files.end())},
                                       {"file_name", r.file_name},
                                       {"calls", r.calls},
                                       {"last", r.last},
                                       {"finished", r.finished},
                                       {"charged", r.charged},
                                       {"acknowledged", r.acknowledged},
                                       {"cancelled", r.cancelled}});
        }
        return json_answer(200, json::object{{"requests", std::move(out)}});
    }
    if (path == "/control/labeling/backups") {
        json::object out;
        for (const auto& [customer, designs] : labeling.backups) out[customer] = designs;
        return json_answer(200, json::object{{"backups", std::move(out)}});
    }
    // Any other path, or a GET to a path that needs POST, answers 404 rather than 405.
    return json_answer(404, json::object{{"error", "Not found"}});
}

}  // namespace quiltarium::standin::detail
