// Paid labeling: the job store with its delivery receipts, the labeling estimate
// and the labeling runs, over the Bridge.
//
// Every operation holds the bridge lock (taking it only when the calling thread
// does not hold it yet), so that it can also be called outside the loopback API;
// each one starts by fetching the account state from sign-in, whose `customer` is
// the owner of everything it touches.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

namespace labeling {

// ---- The job store ----------------------------------------------------------

// The pause between two attempts of a step. Tests hand in one that does not sleep.
using Sleeper = std::function<void(std::chrono::seconds)>;

// A quote as `begin` reads it, kept compactly: a selection of 160,000 designs is
// a few megabytes here, not the JSON texts of its records. Fingerprints (64
// lower-case hex digits) are kept as their 32 bytes; a quote with any other file
// text keeps its texts as they are.
class KeptQuote {
public:
    // A group as the estimate made it: its key and its files.
    struct GroupText {
        std::string_view key;
        std::span<const std::string_view> files;
    };
    // From the quote's owner, its groups and credits.
    KeptQuote(json::value owner, std::span<const GroupText> groups, std::int64_t credits);

    const json::value& owner() const { return owner_; }
    std::int64_t credits() const { return credits_; }
    // The group records {key, files}, as the estimate answered them.
    json::array groups() const;
    // Whether any file of the quote's groups is one of `files`.
    bool holds_any(const std::vector<std::string>& files) const;

private:
    struct Group {
        std::uint32_t first = 0;  // index of the group's first file
        std::uint32_t count = 0;  // number of files
    };
    std::string file(std::size_t index) const;

    json::value owner_;
    std::int64_t credits_ = 0;
    std::vector<Group> groups_;
    // The keys that are not the group's first file (an alias), by group index in
    // ascending order; most groups are keyed by their first file and need none.
    std::vector<std::pair<std::uint32_t, std::string>> other_keys_;
    bool compact_ = true;                                     // every file is a fingerprint
    std::vector<std::array<std::uint8_t, 32>> fingerprints_;  // when compact_
    std::vector<std::string> texts_;                          // otherwise
};

// The quotes of this process, by quote id: the latest PER_OWNER of each owner. An
// older quote of the owner is dropped when a new one is made, so estimates repeated
// all day hold no more than a few selections; `begin` with a dropped quote asks
// the page to refresh its estimate.
class QuoteBook {
public:
    static constexpr std::size_t PER_OWNER = 4;

    void add(const std::string& id, KeptQuote quote);
    const KeptQuote* find(const std::string& id) const;
    bool empty() const { return by_id_.empty(); }
    std::size_t size() const { return by_id_.size(); }
    void clear() {
        by_id_.clear();
        by_owner_.clear();
    }

private:
    std::map<std::string, KeptQuote> by_id_;
    std::map<std::string, std::deque<std::string>> by_owner_;  // owner's JSON text -> ids, oldest first
};

// What labeling keeps in the Bridge: the quotes of this process, the job store and
// the pause of a step. Read and changed under the bridge lock.
struct Store {
    explicit Store(Bridge& bridge);

    // The latest estimates of this process, never stored.
    QuoteBook quotes;
    // The job store in memory: job id -> job record, in the order the records
    // entered the store (file order, then new jobs appended).
    json::object jobs;
    // The job store file: account folder / jobs.json.
    std::filesystem::path path;
    // The pause between the attempts of a step; empty means a real sleep.
    Sleeper sleeper;
    // "job id/position" -> the "failed" answers without `no_credit_used` true that
    // the group has had in this process (see the step).
    std::map<std::string, int> unsettled_failures;
    // The memory the store's text is written into, kept from one write to the next
    // so that a large store is not allocated (and its pages touched) anew each time.
    std::string write_buffer;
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
// file. Throws RecordsNotSaved when the write or the rename fails (its cause is
// reported on standard error); the caller puts back what it changed (SavedJobs).
void persist(Bridge& bridge);

// Records a label result (the answer of `label` or `label/status`) in the delivery
// checkpoint of the group at `position` of `job` (a record of the store), and
// returns the delivery receipt {job, position, owner, key} when the account
// service wants the page to confirm local delivery. Writes the store itself only
// when the result confirms delivery; other changes wait for the caller's write.
std::optional<json::object> delivery_receipt(Bridge& bridge, json::object& job,
                                             std::size_t position, const json::object& result);

// Writes the job records of `owner` as one JSON array, in the store's order, each
// with one more member, `designs`: the JSON text of its `keys` (a member of that
// name already in the record is written with this text in its place). The records
// are written as they are stored, never copied. For the account state's `jobs`.
void write_owner_jobs(Bridge& bridge, const json::value& owner, JsonWriter& out);

// ---- The estimate and the runs ----------------------------------------------

// The sleeper used for `bridge` when a step is called without one (the routes do
// that): the one set here, or a real sleep. Setting an empty function restores the
// real sleep.
void set_sleeper(Bridge& bridge, Sleeper sleeper);
Sleeper sleeper_for(Bridge& bridge);

// POST /assess {items, groups?, recoverQueueJob?}: the quote record as JSON text,
// written straight from its parts as the selection is grouped (a selection of
// 100,000 designs answers some 30 MB, never built as a value).
JsonText assess(Bridge& bridge, const json::value& body);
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
