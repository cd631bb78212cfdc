// Paid labeling: the job store with its delivery receipts, the labeling estimate
// and the labeling runs, over the Bridge.
//
// Every operation holds the bridge lock (taking it only when the calling thread
// does not hold it yet), so that it can also be called outside the loopback API;
// each one starts by fetching the account state from sign-in, whose `customer` is
// the owner of everything it touches.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"

namespace quiltarium {

namespace labeling {

// ---- The job store ----------------------------------------------------------

// The pause between two attempts of a step. Tests hand in one that does not sleep.
using Sleeper = std::function<void(std::chrono::seconds)>;

// What labeling keeps in the Bridge: the quotes of this process, the job store and
// the pause of a step. Read and changed under the bridge lock.
struct Store {
    explicit Store(Bridge& bridge);

    // quote id -> quote record: the estimates made by this process, never stored.
    std::map<std::string, json::value> quotes;
    // The job store in memory: job id -> job record, in the order the records
    // entered the store (file order, then new jobs appended).
    json::object jobs;
    // The job store file: account folder / jobs.json.
    std::filesystem::path path;
    // The pause between the attempts of a step; empty means a real sleep.
    Sleeper sleeper;
};

// The labeling state of `bridge` (made empty on first use).
Store& store(Bridge& bridge);

// Loads the job store (account folder / jobs.json) into the store's `jobs`, in
// file order. No file: the store starts empty. A file that is not a JSON object
// throws std::runtime_error naming the file, which stops the service at start; the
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

// The job records of `owner` in the store's order, each a copy with one more
// member, `designs`: the JSON text of its `keys`. The stored records stay as they
// are. For the account state's `jobs`.
json::array owner_jobs(Bridge& bridge, const json::value& owner);

// ---- The estimate and the runs ----------------------------------------------

// The sleeper used for `bridge` when a step is called without one (the routes do
// that): the one set here, or a real sleep. Setting an empty function restores the
// real sleep.
void set_sleeper(Bridge& bridge, Sleeper sleeper);
Sleeper sleeper_for(Bridge& bridge);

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
