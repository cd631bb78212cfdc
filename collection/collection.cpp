/*
 * Defines the plan-store opener and route registration; neither touches its argument.
 */
#include "collection/collection.hpp"

namespace quiltarium {

void collection::open_collection_plans(Bridge&) {}

void add_collection_routes(RouteTable&) {}

}  // namespace quiltarium
