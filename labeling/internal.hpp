// Pieces shared by the job store, the estimate and the runs. Private to labeling/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/not_known.hpp"
#include "common/json.hpp"
#include "labeling/labeling.hpp"

namespace quiltarium::labeling::detail {

// The owner of the latest account state, fetched now, and the state itself.
struct Account {
    json::value state;
    json::value owner;
};
Account fetch_account(Bridge& bridge);

// A job record of the store after its shape was checked: every member that the
// operations read has the type they expect, so nothing below can throw on a
// hand-edited or damaged file. Throws UserError naming the fault otherwise; the
// record is not changed either way.
json::object& checked_job(json::value& record);

// The group records of a checked job.
json::array& groups_of(json::object& job);

// Present and a non-empty text.
bool has_text(const json::object& object, std::string_view key);
std::string_view text_or_empty(const json::object& object, std::string_view key);
// The JSON number 2 (an integer, or 2.0).
bool is_number_two(const json::value* value);
// Exactly the JSON literal true / false.
bool is_true(const json::value* value);
bool is_false(const json::value* value);

// "0", "1", ...: the member name of a position in `requests`.
inline std::string position_name(std::size_t position) { return std::to_string(position); }

// The stored job id for a text the page sent: its canonical form when it parses as a
// UUID, else the text as it is (which then names no job).
std::string job_id_of(std::string_view given);

// The label result as a JSON object; WrongType when the account service answered
// another JSON value.
const json::object& label_result(const json::value& answer);

// What `delivery_receipt` does, without its write: records the label result in the
// delivery checkpoint of the group at `position` and returns the receipt, if any,
// and whether the result confirmed local delivery (which wants a write at once).
struct Recorded {
    std::optional<json::object> receipt;
    bool confirmed = false;
};
Recorded record_result(json::object& job, std::size_t position, const json::object& result);

// The jobs an operation changes, as the file last held them. Each job is copied
// before the operation first changes it; when the store cannot be written, every
// copied job goes back to its copy (a job the operation created goes away), so a
// change the page was never told of is neither kept nor written later. After each
// successful write the copies are the records as written.
class SavedJobs {
public:
    explicit SavedJobs(Store& store) : store_(store) {}
    // Copies job `id` as it is now; a job not in the store yet is erased by undo().
    void keep(const std::string& id);
    // Writes the store; on RecordsNotSaved puts the kept jobs back, then rethrows.
    void persist(Bridge& bridge);
    // Puts the kept jobs back as they were copied.
    void undo();

private:
    Store& store_;
    std::vector<std::pair<std::string, std::optional<json::value>>> kept_;
};

// A fingerprint as its 32 bytes.
using Fingerprint = std::array<std::uint8_t, 32>;
// The 32 bytes of a fingerprint text (64 lower-case hex digits); false for any other text.
bool read_fingerprint(std::string_view text, Fingerprint& out);

// The blocked fingerprints of the account state's `label_failures`.
std::vector<std::string> blocked_files(const json::value& state);

// ---- Steps of the estimate ---------------------------------------------------

// Files as the request body holds them (views into its texts).
using Fingerprints = std::vector<std::string_view>;

// The selected files, and whether a group has taken each yet: one flat table of
// eight-byte slots (open addressing, at most half full), each the index of a
// selected text and 32 bits of its hash, so that the table of a large selection
// stays small and a probe reads a text only where the hash bits match. Holds
// views of `items`, which must outlive it.
class SelectedFiles {
public:
    explicit SelectedFiles(std::span<const std::string_view> items);
    // The views are held, not copied: a list that goes away at once cannot be one.
    explicit SelectedFiles(Fingerprints&& items) = delete;

    // The number of different selected files.
    std::size_t size() const { return size_; }
    bool contains(std::string_view file) const { return slots_[probe(file, hash_of(file))].index != EMPTY; }
    // Marks `file` taken; false when it is not selected or was taken before.
    bool take(std::string_view file);

private:
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t index = EMPTY;  // in `items_`
    };
    static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
    static std::uint32_t tag_of(std::size_t hash) {
        return static_cast<std::uint32_t>(hash >> 32) ^ static_cast<std::uint32_t>(hash);
    }
    // The index of the slot of `text`, or of the free slot where it would go.
    std::size_t probe(std::string_view text, std::size_t hash) const;

    std::span<const std::string_view> items_;
    std::vector<std::uint8_t> taken_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// Cuts a selection into design groups. Each proposed group is cut to the selected
// files that no earlier group took (repeats kept once, first occurrence first);
// its key is the alias of the first of its files that has one, else its first
// file, and every one of its files is aliased to that key. A group whose key is
// restored is labelled already; one that holds a blocked design is counted and
// left out; the others still need a label, in order.
class Grouping {
public:
    // `aliases` (file -> key, as restored) gets the grouping's keys for the files
    // it knows; the views of `selected`, `restored` and `blocked` must outlive this.
    Grouping(SelectedFiles& selected, json::object& aliases, const json::object& restored,
             const std::unordered_set<std::string_view>& blocked);

    // Groups the proposed groups in order, then every selected item that none of
    // them took, each on its own (so every item, when none is proposed).
    void group(std::span<const std::string_view> items, std::span<const Fingerprints> proposed);

    // The groups that still need a label, in order; valid while this lives.
    std::vector<KeptQuote::GroupText> needed() const;
    // The number of groups left out for a blocked design.
    std::int64_t blocked() const { return blocked_; }
    // The aliases given to files that `aliases` did not know, file -> key, in order.
    const std::vector<std::pair<std::string_view, std::string_view>>& added_aliases() const {
        return added_aliases_;
    }

private:
    void propose(std::span<const std::string_view> proposed);
    std::string_view key_of(std::span<const std::string_view> members);
    bool holds_blocked(std::span<const std::string_view> members) const;
    void add(std::span<const std::string_view> members);

    struct Needed {
        std::string_view key;
        std::size_t first = 0;  // in files_
        std::size_t count = 0;
    };
    SelectedFiles& selected_;
    json::object& aliases_;
    const json::object& restored_;
    const std::unordered_set<std::string_view>& blocked_files_;
    std::vector<Needed> groups_;
    Fingerprints files_;  // the needed groups' files, one group after another
    std::vector<std::pair<std::string_view, std::string_view>> added_aliases_;
    std::deque<std::string> alias_keys_;  // keys taken from an alias, copied: the alias is replaced
    Fingerprints members_;                // the group being formed
    std::int64_t blocked_ = 0;
};

// Whether the scan of saved deliveries asks the account service about `group`: one
// of delivery protocol 2 with a service key, not acknowledged, not the group the
// recovery handled, all of whose files are selected.
bool asks_about(const json::object& group, const json::object* handled, const SelectedFiles& selected);

// ---- Steps of a labeling step ------------------------------------------------

// What a label result settles for a step, in the order a step tests them.
enum class Outcome {
    queued,           // "pending" with a `queue_state` set, not null and not "capacity"
    failed,           // "failed" with `no_credit_used` exactly true
    charged_failure,  // "failed" otherwise, outside capacity: counted, final at the 20th
    delivered,        // "delivered"
    complete,         // "complete"
    capacity,         // `queue_state` "capacity", whatever the status
    unsettled,        // anything else: the step asks again
};
// MissingMember("status") for a result without one.
Outcome outcome_of(const json::object& result);

// Makes up to `attempts` attempts, pausing one second after each one that does not
// settle: the first settled answer, or nothing once the last pause is over. What an
// attempt throws passes on at once.
std::optional<json::value> until_settled(int attempts, const std::function<std::optional<json::value>()>& attempt,
                                         const Sleeper& sleep);

}  // namespace quiltarium::labeling::detail
