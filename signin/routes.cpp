// The loopback routes of sign-in. GET /state, which gathers what every subsystem
// knows of the account, is the loopback API's own.
#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "signin/signin.hpp"
#include "common/json.hpp"

namespace quiltarium {

// Each entry holds a method, a path, a flag and a handler taking the bridge and the parsed body.
// The config and logout handlers ignore the body.
void add_signin_routes(RouteTable& table) {
    table.push_back({Method::get, "/auth/config", false,
                     [](Bridge& bridge, const json::value&) { return signin::auth_config(bridge); }});
    table.push_back({Method::post, "/auth/signin", true, signin::password_login});
    table.push_back({Method::post, "/auth/recover", true, signin::recover});
    // The body must be a JSON object, or as_object fails naming "request body". A missing provider
    // is passed on as null, so signin::login decides how to answer it.
    table.push_back({Method::post, "/login", true, [](Bridge& bridge, const json::value& body) {
                         const json::object& members = as_object(body, "request body");
                         const json::value* provider = members.if_contains("provider");
                         return signin::login(bridge, provider ? *provider : json::value(nullptr));
                     }});
    table.push_back({Method::post, "/logout", true,
                     [](Bridge& bridge, const json::value&) { return signin::logout(bridge); }});
    table.push_back({Method::post, "/backup/free-labels", true, signin::backup_free_labels});
}

}  // namespace quiltarium
