// The account state: the account service's view of the account, merged with what
// only this service knows (job records, whether the credential is saved, the
// e-mail address, the collection plan).
#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "signin/google_login.hpp"

namespace quiltarium {

json::value Bridge::state() {
    std::lock_guard hold(lock);
    // Without a credential, the outcome of the latest Google sign-in attempt is
    // what the page needs to show, not a bare request to sign in.
    if ((!token || token->empty()) && google_login)
        if (std::optional<std::string> failure = google_login->error_text())
            throw UserError(*failure);

    const json::value empty = json::object{};
    json::value answer = call("state", &empty);
    json::object* members = answer.if_object();
    if (!members)
        throw WrongType("The account state is not a JSON object");
    json::object& account = *members;
    const json::value* customer = account.if_contains("customer");
    if (!customer)
        throw MissingMember("customer");
    owner = customer->is_string() ? std::string(customer->get_string()) : json_text(*customer);

    // Members the service sets keep the place of a member of the same name.
    account["jobs"] = json::array();
    account["session_only"] = session_only;
    if (email)
        account["email"] = *email;
    else
        account["email"] = nullptr;
    account["collection_plan"] = nullptr;
    return answer;
}

}  // namespace quiltarium
