// The control surface that tests drive over plain HTTP on a second loopback port:
// seed accounts and settings, script the next answers of a path, read what the
// service sent, reset. Answers are JSON; a refused control request answers 400
// {"error": text} naming the fault.
#include <algorithm>

#include "standin/internal.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace quiltarium::standin {

using namespace detail;

namespace {

// An empty body reads as an empty object, so a bodiless POST meets the same checks as {}. A body
// that does not parse throws UserError, which control turns into a 400 answer.
json::value read_body(const Incoming& request) {
    if (request.body.empty()) return json::object{};
    return parse_json(request.body);  // UserError with the parser's message
}

// Headers become a list of name/value pairs rather than an object, so repeated names and their
// order survive in the /control/requests view.
json::array header_list(const std::vector<net::Header>& headers) {
    json::array out;
    for (const auto& h : headers) out.push_back(json::object{{"name", h.name}, {"value", h.value}});
    return out;
}

// Returns fallback only when the key is absent. A present value must be an int64 between low and
// high inclusive, so "5", 2.0 (which parses as a double) or 700000 for delay_ms (high 600000)
// throws instead of being clamped.
std::int64_t whole_number(const json::object& object, std::string_view key, std::int64_t low,
                          std::int64_t high, std::int64_t fallback) {
    const json::value* value = object.if_contains(key);
    if (!value) return fallback;
    if (!value->is_int64() || value->as_int64() < low || value->as_int64() > high) {
        throw UserError("script: '" + std::string(key) + "' must be a whole number from " +
                        std::to_string(low) + " to " + std::to_string(high));
    }
    return value->as_int64();
}

Script read_script(const json::value& value) {
    if (!value.is_object()) throw UserError("script: expected a JSON object");
    const json::object& object = value.as_object();
    // Every member name is checked before any value, so a misspelt member such as "delay" is
    // refused rather than silently ignored.
    for (const auto& member : object) {
        static constexpr std::string_view known[] = {"path", "status", "body", "raw_body",
                                                     "headers", "delay_ms", "drop", "times"};
        if (std::find(std::begin(known), std::end(known), member.key()) == std::end(known)) {
            throw UserError("script: unknown member '" + std::string(member.key()) + "'");
        }
    }
    Script script;
    const json::value* path = object.if_contains("path");
    if (!path || !path->is_string() || !path->as_string().starts_with("/")) {
        throw UserError("script: 'path' must be a text beginning with /");
    }
    script.path = std::string(path->as_string());
    // Status must lie in 100 to 599. Without it the status stays empty, and the script only delays
    // or drops while the request is answered normally.
    if (object.contains("status")) script.status = static_cast<int>(whole_number(object, "status", 100, 599, 200));
    if (const json::value* headers = object.if_contains("headers")) {
        if (!headers->is_object()) throw UserError("script: 'headers' must be an object of texts");
        for (const auto& h : headers->as_object()) {
            if (!h.value().is_string()) throw UserError("script: 'headers' must be an object of texts");
            script.headers.push_back({std::string(h.key()), std::string(h.value().as_string())});
        }
    }
    const json::value* body = object.if_contains("body");
    const json::value* raw = object.if_contains("raw_body");
    if (body && raw) throw UserError("script: give 'body' or 'raw_body', not both");
    // Body, raw_body and headers only shape a scripted answer, so each of them needs a status.
    if ((body || raw || object.contains("headers")) && !script.status) {
        throw UserError("script: 'body', 'raw_body' and 'headers' need a 'status'");
    }
    if (body) {
        // The JSON body is kept as serialized text. Content-Type application/json is put first
        // among the headers only when no header already names a content type in any letter case;
        // {"content-type": "text/plain"} stays alone.
        script.body = json_text(*body);
        bool typed = std::any_of(script.headers.begin(), script.headers.end(), [](const net::Header& h) {
            return lower_ascii(h.name) == "content-type";
        });
        if (!typed) script.headers.insert(script.headers.begin(), {"Content-Type", "application/json"});
    }
    if (raw) {
        if (!raw->is_string()) throw UserError("script: 'raw_body' must be a text");
        // A raw body goes out exactly as given, and no Content-Type is added for it.
        script.body = std::string(raw->as_string());
    }
    script.delay = std::chrono::milliseconds(whole_number(object, "delay_ms", 0, 600'000, 0));
    if (const json::value* drop = object.if_contains("drop")) {
        if (!drop->is_bool()) throw UserError("script: 'drop' must be true or false");
        script.drop = drop->as_bool();
    }
    // Without "times" a script serves a single request.
    script.remaining = whole_number(object, "times", 1, 1'000'000, 1);
    return script;
}

json::object settings_view(const Settings& settings) {
    json::array prefixes;
    for (const auto& prefix : settings.redirect_prefixes) prefixes.push_back(json::value(prefix));
    return json::object{
        {"publishable_key", settings.publishable_key},
        {"google_account", settings.google_account ? json::value(*settings.google_account) : json::value(nullptr)},
        {"device_token_prefix", settings.device_token_prefix},
        {"redirect_prefixes", std::move(prefixes)},
        {"batch_pace_ms", settings.batch_pace_ms},
        {"label_outcomes", json::array(settings.label_outcomes.begin(), settings.label_outcomes.end())}};
}

// A string email that finds a seeded account passes a copy of it to read_account as the previous
// value, and the result replaces that account in place, keeping its position. Any other body is
// read as a new account and appended.
Account upsert_account(Data& data, const json::value& value) {
    if (!value.is_object()) throw UserError("account: expected a JSON object");
    const json::value* email = value.as_object().if_contains("email");
    Account* existing = email && email->is_string() ? data.find_account(email->as_string()) : nullptr;
    Account account = read_account(value, existing ? std::optional<Account>(*existing) : std::nullopt);
    if (existing) *existing = account;
    else data.accounts.push_back(account);
    return account;
}

}  // namespace

Answer Standin::control(const Incoming& request) {
    // The lock is held for the whole control request, so seeding and reading cannot interleave
    // with a service request over the same data.
    std::lock_guard lock(state_->mutex);
    Data& data = state_->data;
    Target target = split_target(request.target);
    const std::string& path = target.path;
    bool get = request.method == "GET";
    bool post = request.method == "POST";
    auto wrong_method = [] { return json_answer(405, json::object{{"error", "Method not allowed"}}); };

    try {
        // The family handlers are tried first, in this order, and each returns nullopt for paths
        // it does not own. Any answer they give to a POST, even their own 404, writes the state
        // file; a thrown UserError skips that write.
        for (auto control_of : {control_labeling, control_batch, control_checkout}) {
            if (std::optional<Answer> answer = control_of(data, request, path)) {
                if (post) state_->keep();
                return *answer;
            }
        }
        // Health checks no method, so any method gets the four URLs.
        if (path == "/control/health") {
            return json_answer(200, json::object{{"service", state_->service_url},
                                                 {"control", state_->control_url},
                                                 {"website", state_->website_url},
                                                 {"provider", state_->provider_url}});
        }
        if (path == "/control/reset") {
            if (!post) return wrong_method();
            state_->reset();
            state_->keep();
            return json_answer(200, json::object{{"ok", true}});
        }
        if (path == "/control/accounts") {
            if (get) {
                json::array accounts;
                for (const auto& account : data.accounts) accounts.push_back(account_view(account));
                return json_answer(200, json::object{{"accounts", std::move(accounts)}});
            }
            if (!post) return wrong_method();
            json::value body = read_body(request);
            // The body takes two shapes: a single account object answered with its view, or
            // {"accounts": [...]} answered with a list in the same order.
            const json::value* many = body.is_object() ? body.as_object().if_contains("accounts") : nullptr;
            if (!many) {
                json::object view = account_view(upsert_account(data, body));
                state_->keep();
                return json_answer(200, view);
            }
            if (!many->is_array()) throw UserError("account: 'accounts' must be a list");
            json::array accounts;
            // Items are upserted one after another, so a later item with an earlier item's email
            // updates the account that was just added.
            for (const auto& item : many->as_array()) accounts.push_back(account_view(upsert_account(data, item)));
            state_->keep();
            return json_answer(200, json::object{{"accounts", std::move(accounts)}});
        }
        if (path == "/control/settings") {
            if (post) {
                json::value body = read_body(request);
                if (body.is_object() && body.as_object().contains("accounts")) {
                    throw UserError("settings: seed accounts through /control/accounts");
                }
                // The changes go into a copy that is committed only after apply_settings returns,
                // so a refused setting leaves the current settings untouched.
                Settings changed = data.settings;
                apply_settings(changed, body);
                // Setting label_outcomes also replaces the default plan of new label requests. An
                // empty list falls back to ["complete"].
                if (body.as_object().contains("label_outcomes")) {
                    data.labeling.default_plan = changed.label_outcomes.empty()
                                                     ? std::vector<json::value>{json::value("complete")}
                                                     : changed.label_outcomes;
                }
                data.settings = std::move(changed);
            } else if (!get) {
                return wrong_method();
            }
            return json_answer(200, settings_view(data.settings));
        }
        if (path == "/control/script") {
            if (!post) return wrong_method();
            json::value body = read_body(request);
            // The script queues behind those already pending, and the answer gives how many are
            // waiting.
            data.scripts.push_back(read_script(body));
            return json_answer(200, json::object{{"pending", data.scripts.size()}});
        }
        if (path == "/control/requests") {
            if (!get) return wrong_method();
            json::array records;
            for (const auto& r : data.records) {
                records.push_back(json::object{{"method", r.method},
                                               {"target", r.target},
                                               {"path", split_target(r.target).path},
                                               {"headers", header_list(r.headers)},
                                               {"body", r.body}});
            }
            return json_answer(200, json::object{{"requests", std::move(records)}});
        }
        if (path == "/control/requests/clear") {
            if (!post) return wrong_method();
            data.records.clear();
            return json_answer(200, json::object{{"ok", true}});
        }
        if (path == "/control/recoveries" || path == "/control/logouts") {
            if (!get) return wrong_method();
            bool recoveries = path == "/control/recoveries";
            return json_answer(200, json::object{{recoveries ? "recoveries" : "logouts",
                                                  recoveries ? data.recoveries : data.logouts}});
        }
        if (path == "/control/devices") {
            if (!get) return wrong_method();
            json::array devices;
            for (const auto& device : data.devices) {
                devices.push_back(json::object{{"token", device.token},
                                               {"email", device.email},
                                               {"revoked", device.revoked}});
            }
            return json_answer(200, json::object{{"devices", std::move(devices)}});
        }
        return json_answer(404, json::object{{"error", "Not found"}});
    } catch (const UserError& e) {
        return json_answer(400, json::object{{"error", e.what()}});
    }
}

}  // namespace quiltarium::standin
