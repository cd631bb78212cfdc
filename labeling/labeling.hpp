// Paid labeling: the job store with its delivery receipts, the labeling estimate
// and the labeling runs, over the Bridge.
//
// Every operation takes the bridge lock itself (it is re-entrant), so that it can
// also be called outside the loopback API; each one starts by fetching the account
// state, whose `customer` is the owner of everything it touches.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"

namespace quiltarium {

namespace labeling {

// ---- The job store ----------------------------------------------------------

// Loads the job store (account folder / jobs.json) into `bridge.jobs`, in file
// order. No file: the store starts empty. A file that is not a JSON object throws
// std::runtime_error naming the file, which stops the service at start; the
// records themselves are not checked here but by each operation that meets one.
void open_job_store(Bridge& bridge);

// Writes the whole store to jobs.tmp and renames it over jobs.json: one line, ", "
// and ": ", every character outside ASCII as a \u escape. The only writer of the
// file. Throws std::system_error when the write or the rename fails; the map in
// memory keeps its changes for the next write.
void persist(Bridge& bridge);

// Records a label result (the answer of `label` or `label/status`) in the delivery
// checkpoint of the group at `position` of `job` (a record of the store), and
// returns the delivery receipt {job, position, owner, key} when the account
// service wants the page to confirm local delivery. Writes the store itself only
// when the result confirms delivery; other changes wait for the caller's write.
std::optional<json::object> delivery_receipt(Bridge& bridge, json::object& job,
                                             std::size_t position, const json::object& result);

// ---- The estimate and the runs ----------------------------------------------

// The pause between two attempts of a step. Tests hand in one that does not sleep.
using Sleeper = std::function<void(std::chrono::seconds)>;

// The sleeper used for `bridge` when a step is called without one (the routes do
// that): the one set here, or a real sleep. Setting an empty function restores the
// real sleep.
void set_sleeper(const Bridge& bridge, Sleeper sleeper);
Sleeper sleeper_for(const Bridge& bridge);

// POST /assess {items, groups?, recoverQueueJob?}: the quote record.
json::value assess(Bridge& bridge, const json::value& body);
// POST /begin {quote}: {job}.
json::value begin(Bridge& bridge, const json::value& body);
// POST /step {job, position, image, file_name?}: a step response.
json::value step(Bridge& bridge, const json::value& body);
json::value step(Bridge& bridge, const json::value& body, const Sleeper& sleep);
// POST /cancel {job}: {ok: true}.
json::value cancel(Bridge& bridge, const json::value& body);
// POST /label/ack {job, position, owner}: {acknowledged: true}.
json::value acknowledge_delivery(Bridge& bridge, const json::value& body);

// The file name sent with a label request: the text after the last "/" or "\",
// without control characters, trimmed of Unicode white space, at most 255 code
// points. Empty when nothing is left.
std::string clean_file_name(std::string_view given);

}  // namespace labeling

// /assess, /begin, /step, /cancel, /label/ack.
void add_labeling_routes(RouteTable& table);

}  // namespace quiltarium
