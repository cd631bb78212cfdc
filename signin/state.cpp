// The account state: the account service's view of the account, merged with what
// only this service knows (job records, whether the credential is saved, the
// e-mail address, the collection plan).
#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "signin/google_login.hpp"

namespace quiltarium {

json::value signin::state(Bridge& bridge) {
    std::lock_guard hold(bridge.lock);
    // Without a credential, the outcome of the latest Google sign-in attempt is
    // what the page needs to show, not a bare request to sign in.
    if ((!bridge.token || bridge.token->empty()) && bridge.google_login)
        if (std::optional<std::string> failure = bridge.google_login->error_text())
            throw UserError(*failure);

    const json::value empty = json::object{};
    json::value answer = bridge.call("state", &empty);
    json::object* members = answer.if_object();
    if (!members)
        throw WrongType("The account state is not a JSON object");
    json::object& account = *members;
    const json::value* customer = account.if_contains("customer");
    if (!customer)
        throw MissingMember("customer");
    bridge.owner = *customer;
    const json::value owner = *customer;

    // The owner's job records in the store's order, each with its group keys as
    // one JSON text. The stored records stay as they are.
    json::array jobs;
    for (const auto& entry : bridge.jobs) {
        const json::object* record = entry.value().if_object();
        if (!record)
            continue;
        const json::value* record_owner = record->if_contains("owner");
        if (!record_owner || *record_owner != owner)
            continue;
        json::object listed = *record;
        const json::value* keys = record->if_contains("keys");
        listed["designs"] = json_text(keys ? *keys : json::value(json::array{}));
        jobs.emplace_back(std::move(listed));
    }

    // Members the service sets keep the place of a member of the same name.
    account["jobs"] = std::move(jobs);
    account["session_only"] = bridge.session_only;
    if (bridge.email)
        account["email"] = *bridge.email;
    else
        account["email"] = nullptr;
    account["collection_plan"] = bridge.plan_summary ? bridge.plan_summary(owner) : json::value(nullptr);
    return answer;
}

json::value signin::backup_free_labels(Bridge& bridge, const json::value& body) {
    std::lock_guard hold(bridge.lock);
    const json::object& members = as_object(body, "request body");
    const json::value account = state(bridge);
    const json::value* named = members.if_contains("owner");
    const json::value owner = named ? *named : json::value(nullptr);
    if (account.as_object().at("customer") != owner)
        throw UserError("Account changed. Please retry backup.");
    const json::value* designs = members.if_contains("designs");
    const json::value request = json::object{{"designs", designs ? *designs : json::value(nullptr)}};
    return bridge.call("backup/free-labels", &request);
}

}  // namespace quiltarium
