// Looking a route up in a route table.
#include "bridge/routes.hpp"

namespace quiltarium {

const Route* find_route(const RouteTable& table, Method method, std::string_view path) {
    for (const Route& route : table) {
        if (route.method == method && route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

}  // namespace quiltarium
