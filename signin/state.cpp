// The account state as sign-in knows it: the account service's view of the
// account, which names the owner of everything an account-bound operation
// touches, and the session's own members (whether the credential is saved, the
// e-mail address). The loopback API adds what the other subsystems know.
#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "signin/google_login.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace quiltarium {

json::value signin::hosted_state(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Session& current = session(bridge);
    // Without a credential, the outcome of the latest Google sign-in attempt is
    // what the page needs to show, not a bare request to sign in.
    if ((!current.token || current.token->empty()) && current.google_login)
        if (std::optional<std::string> failure = current.google_login->error_text())
            throw UserError(*failure);

    const json::value empty = json::object{};
    json::value answer = call(bridge, "state", &empty);
    const json::object* account = answer.if_object();
    if (!account)
        throw WrongType("The account state is not a JSON object");
    const json::value* customer = account->if_contains("customer");
    if (!customer)
        throw MissingMember("customer");
    current.owner = *customer;
    return answer;
}

void signin::add_session_members(Bridge& bridge, json::object& account) {
    const Session& current = session(bridge);
    // Members the service sets keep the place of a member of the same name.
    account["session_only"] = current.session_only;
    if (current.email)
        account["email"] = *current.email;
    else
        account["email"] = nullptr;
}

json::value signin::backup_free_labels(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::object& members = as_object(body, "request body");
    const json::value account = hosted_state(bridge);
    const json::value* named = members.if_contains("owner");
    const json::value owner = named ? *named : json::value(nullptr);
    if (account.as_object().at("customer") != owner)
        throw UserError("Account changed. Please retry backup.");
    const json::value* designs = members.if_contains("designs");
    const json::value request = json::object{{"designs", designs ? *designs : json::value(nullptr)}};
    return call(bridge, "backup/free-labels", &request);
}

}  // namespace quiltarium
