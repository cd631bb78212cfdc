// Collection plans: the restart-safe per-account plan store and the collection
// actions that walk a whole collection through batch labeling.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"

namespace quiltarium {

namespace collection {

// Opens the plan store over the account folder into `bridge.collection_plans` and
// sets `bridge.plan_summary`.
void open_collection_plans(Bridge& bridge);

}  // namespace collection

// /collection/state, /collection/start, /collection/next, /collection/ack,
// /collection/pause, /collection/resume, /collection/stop, /batch/cancel.
void add_collection_routes(RouteTable& table);

}  // namespace quiltarium
