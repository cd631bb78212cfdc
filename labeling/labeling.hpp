// Paid labeling: the job store with its delivery receipts, the labeling estimate
// and the labeling runs, over the Bridge.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"

namespace quiltarium {

namespace labeling {

// Loads the job store (account folder / jobs.json) into `bridge.jobs`. A store
// that is not JSON stops construction.
void open_job_store(Bridge& bridge);

}  // namespace labeling

// /assess, /begin, /step, /cancel, /label/ack.
void add_labeling_routes(RouteTable& table);

}  // namespace quiltarium
