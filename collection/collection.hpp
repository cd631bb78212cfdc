// Collection plans: the restart-safe per-account plan store and the collection
// actions that walk a whole collection through batch labeling.
//
// A plan is the user's confirmed selection (a list of design families, each a
// list of file fingerprints) and the bookkeeping of the chunk under way: its
// request id is saved before the account service is asked to prepare it and is
// sent again on every retry, so a lost answer never makes a second batch.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"
#include "collection/large_memory.hpp"
#include "common/json.hpp"

namespace quiltarium {

// The families of one plan. A selection of file fingerprints is held as flat
// 32-byte values with the end of each family, and written back as the same
// lower-case hex texts; a loaded plan whose families are anything else keeps
// them as the JSON values the file held.
class PlanFamilies {
public:
    using Fingerprint = std::array<unsigned char, 32>;
    using Fingerprints = std::vector<Fingerprint, collection_memory::LargeAllocator<Fingerprint>>;

    PlanFamilies() = default;
    // The families of a loaded plan, flat when every family is a list of fingerprints.
    static PlanFamilies from_json(json::array families);
    // Appends one fingerprint, given as 64 lower-case hex digits, to the last family.
    // False (nothing added) when the text is not one.
    bool add_fingerprint(std::string_view hex);
    void end_family() { ends_.push_back(prints_.size()); }

    std::size_t size() const { return general_ ? general_->size() : ends_.size(); }
    // What the family counts for against the chunk limit: its files; a loaded
    // family that is not a list counts as one.
    std::size_t fingerprints_in(std::size_t family) const;
    // Families [from, to) as the JSON the file holds.
    json::array slice(std::size_t from, std::size_t to) const;
    json::array to_json() const { return slice(0, size()); }
    // Room for `count` more fingerprints (the file read reserves what its size allows).
    void reserve(std::size_t count) { prints_.reserve(count); }
    // Gives back reserved room when most of it went unused.
    void shrink_if_spare() {
        if (prints_.capacity() > 2 * prints_.size()) prints_.shrink_to_fit();
    }

    const Fingerprints& fingerprints() const { return prints_; }
    const std::vector<std::size_t>& family_ends() const { return ends_; }
    // The families as loaded, when they are not all lists of fingerprints.
    const std::optional<json::array>& general() const { return general_; }

private:
    Fingerprints prints_;
    std::vector<std::size_t> ends_;  // one past the last fingerprint of each family
    std::optional<json::array> general_;
};

// The plans of every owner, kept in memory and written whole to
// <account folder>/collection-plans.json (compact JSON, atomic replace write
// through collection-plans.tmp). Owners are account identifiers; an owner that is
// not a JSON text has no plan. No lock of its own: every caller holds the bridge
// lock. Operations throw UserError with the page's messages; a failed write
// throws std::system_error and leaves the change in memory for the next write.
class CollectionPlans {
public:
    static constexpr std::string_view FILE_NAME = "collection-plans.json";
    static constexpr std::string_view NOT_SAVED =
        "The collection plan could not be saved. Check that the account folder can be written, "
        "then try again.";
    static constexpr std::string_view UNAVAILABLE =
        "The saved collection plan needs review. Your library is available and the original "
        "plan file has been preserved.";

    // Loads the file of the account folder. A file that cannot be read or does not
    // pass the loading rules leaves the store empty and unavailable; the file
    // itself is never touched.
    explicit CollectionPlans(const std::filesystem::path& folder);

    void require_available() const;
    void save();

    // The plan summary {id, state, offset, total, job}, or null.
    json::value summary(const json::value& owner) const;
    // A new active plan from the page's `groups` value; answers its summary.
    json::value create(const json::value& owner, json::value selection);
    // The open chunk: {"request_id", "groups"}, or {"job"} once it has its job, or
    // nullopt. Opens a chunk of at most `capacity` families when none is open. A
    // request id is handed out only once it is in the file: when the plan has
    // changes that a failed write left in memory, they are written first, and a
    // write that fails here is refused with NOT_SAVED.
    std::optional<json::object> chunk(const json::value& owner, const json::value& capacity);
    // Records the hosted job of the open chunk.
    void attach(const json::value& owner, const json::value& request_id, std::string_view job);
    // Closes the open chunk as done; `job` absent stands for null.
    json::value advance(const json::value& owner, const std::optional<std::string>& job);
    json::value pause(const json::value& owner);
    json::value resume(const json::value& owner);
    json::value stop(const json::value& owner);
    // Closes the open chunk as not done and pauses the plan, when its job is `job`.
    void cancelled(const json::value& owner, const json::value& job);
    // The chunk of a stopped plan that was opened but never got its job (the
    // answer to its prepare was lost): {"request_id", "groups"} as chunk gives
    // them, or nullopt.
    std::optional<json::object> stopped_chunk(const json::value& owner) const;

    // For tests and diagnostics.
    const std::optional<std::string>& availability_error() const { return availability_error_; }
    // The plans as the file holds them (built on each call).
    const json::object& plans() const;
    const std::filesystem::path& path() const { return path_; }

    // One owner's plan: its record, whose "groups" member is null in memory
    // (it keeps the member's place), and its families.
    struct Plan {
        json::string owner;
        json::object record;
        PlanFamilies families;
    };

private:
    Plan* plan_of(const json::value& owner);
    const Plan* plan_of(const json::value& owner) const;

    std::filesystem::path path_;
    // The plans in file order, new owners at the end.
    std::vector<Plan> plans_;
    mutable json::object view_;
    std::optional<std::string> availability_error_;
    // True while a change in memory has not reached the file (a write failed).
    bool unsaved_ = false;
};

namespace collection {

// Reads a plan file's text by the loading rules: the plans, or nullopt when the
// text must be refused.
std::optional<json::object> read_plans(std::string_view text);

// The plan store of `bridge`, opened over the account folder (its file read) on
// first use. Callers hold the bridge lock.
CollectionPlans& plans(Bridge& bridge);
// Opens the plan store over the account folder, in place of any opened before:
// the file is read when the store is next used.
void open_collection_plans(Bridge& bridge);
// The summary of `owner`'s plan, or null when it has none: the account state's
// `collection_plan`.
json::value plan_summary(Bridge& bridge, const json::value& owner);

// POST /collection/<action> for start, next, ack, pause, resume, stop and
// deliver: answers {"plan": summary} and, from next, the job the page has to
// run; from deliver, the paid job of a stopped plan that the page still has to
// collect.
json::value collection_action(Bridge& bridge, std::string_view action, json::value body);
// GET /collection/state: {"plan": summary} of the signed-in owner.
json::value collection_state(Bridge& bridge);
// POST /batch/cancel: the hosted cancel, then the plan of that job is paused.
json::value batch_cancel(Bridge& bridge, const json::value& body);

}  // namespace collection

// /collection/state, /collection/start, /collection/next, /collection/ack,
// /collection/pause, /collection/resume, /collection/stop, /collection/deliver,
// /batch/cancel.
void add_collection_routes(RouteTable& table);

}  // namespace quiltarium
