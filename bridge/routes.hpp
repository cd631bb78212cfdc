// The shape of a loopback API route as the subsystems declare it. A subsystem adds
// its routes to the table with a function of its own (add_signin_routes, ...); the
// loopback API (api/server.cpp) applies the guards, parses the body, takes the
// bridge lock where the route asks for it and turns what the handler returns or
// throws into the answer. Handlers never see the connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

enum class Method { get, post };

// What a route answers: a value, which the loopback API writes as JSON text (a
// POST route's once the bridge lock is released), or the JSON text itself, which
// a route with a large answer writes straight from its parts.
using Answer = std::variant<json::value, JsonText>;

struct Route {
    Method method = Method::post;
    std::string path;
    // Run under the bridge lock (every Bridge operation); false for routes that
    // touch no Bridge state, such as /rotate and /auth/config.
    bool locked = true;
    // Takes the parsed request body (moved in) for POST routes, null for GET routes.
    // Returns the answer (status 200); throws UserError, MissingMember or WrongType
    // for a refusal (status 400), anything else to end the request without an answer.
    std::function<Answer(Bridge& bridge, json::value body)> run;
};

using RouteTable = std::vector<Route>;

// The first route of `table` with this method and path, or nullptr.
const Route* find_route(const RouteTable& table, Method method, std::string_view path);

}  // namespace quiltarium
