// The job store: jobs.json loaded once when the Bridge is built and written whole
// by `persist`, the shape check every operation applies to a record before it
// reads it, and `delivery_receipt`, which records a label result in a group's
// delivery checkpoint.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "labeling/internal.hpp"
#include "labeling/labeling.hpp"
#include "signin/signin.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

using namespace labeling::detail;

namespace {

// The only queue states under which a "pending" label result is still recorded by record_result;
// matching is exact and case-sensitive.
constexpr std::string_view QUEUED_STATES[] = {"waiting", "leased", "dispatched", "settling"};

// A missing or non-text value is never a queued state.
bool is_queued_state(const json::value* value) {
    if (!value || !value->is_string()) return false;
    for (std::string_view state : QUEUED_STATES)
        if (value->get_string() == state) return true;
    return false;
}

// Every check in checked_job calls this before anything is written, so a damaged record throws and
// stays exactly as it was loaded.
[[noreturn]] void damaged(std::string_view fault) {
    throw UserError("This saved labeling run is damaged (" + std::string(fault) +
                    ") and is left as it is.");
}

// An empty array passes, so a record with no keys or a group with no files is accepted here.
bool is_text_list(const json::value& value) {
    if (!value.is_array()) return false;
    for (const json::value& item : value.get_array())
        if (!item.is_string()) return false;
    return true;
}

}  // namespace

// All files of all groups go into one flat sequence, and each group keeps only its first index and
// count. For example, groups of 2 and 3 files become {first 0, count 2} and {first 2, count 3}.
labeling::KeptQuote::KeptQuote(json::value owner, std::span<const GroupText> groups, std::int64_t credits)
    : owner_(std::move(owner)), credits_(credits) {
    std::size_t files = 0;
    for (const GroupText& group : groups) files += group.files.size();
    groups_.reserve(groups.size());
    // One pass reads the files as fingerprints; the first other text makes the
    // quote keep texts instead.
    fingerprints_.reserve(files);
    std::uint32_t next = 0;
    for (const GroupText& group : groups) {
        Group kept;
        kept.first = next;
        kept.count = static_cast<std::uint32_t>(group.files.size());
        next += kept.count;
        for (std::string_view file : group.files) {
            // After the first file that is no fingerprint, the rest are skipped here and the
            // second pass below keeps every file as text.
            if (!compact_) break;
            compact_ = read_fingerprint(file, fingerprints_.emplace_back());
        }
        // A key is stored only when it differs from the group's first file, or the group is empty.
        // Entries are added in rising group index, which groups() relies on to walk them with one
        // iterator.
        if (group.files.empty() || group.key != group.files.front())
            other_keys_.emplace_back(static_cast<std::uint32_t>(groups_.size()), group.key);
        groups_.push_back(kept);
    }
    // A single non-fingerprint file makes the whole quote keep verbatim texts.
    if (!compact_) {
        fingerprints_ = {};
        texts_.reserve(files);
        for (const GroupText& group : groups)
            for (std::string_view file : group.files) texts_.emplace_back(file);
    }
}

std::string labeling::KeptQuote::file(std::size_t index) const {
    // read_fingerprint accepts only lower-case hex, so the lower-case hex written back here
    // matches the text that was read.
    return compact_ ? hex_lower(fingerprints_[index]) : texts_[index];
}

json::array labeling::KeptQuote::groups() const {
    json::array out;
    out.reserve(groups_.size());
    auto other = other_keys_.begin();
    for (std::size_t index = 0; index < groups_.size(); ++index) {
        const Group& group = groups_[index];
        json::array files;
        files.reserve(group.count);
        for (std::size_t i = group.first; i < group.first + group.count; ++i) files.emplace_back(file(i));
        json::value key;
        // Empty groups always have an entry in other_keys_, so files.front() is only reached when
        // the group has files.
        if (other != other_keys_.end() && other->first == index) key = json::string((other++)->second);
        else key = files.front();
        out.emplace_back(json::object{{"key", std::move(key)}, {"files", std::move(files)}});
    }
    return out;
}

// An empty request never matches.
bool labeling::KeptQuote::holds_any(const std::vector<std::string>& files) const {
    if (files.empty()) return false;
    if (compact_) {
        // Compared as bytes: a text that is no fingerprint is none of the quote's files.
        std::vector<std::array<std::uint8_t, 32>> wanted;
        wanted.reserve(files.size());
        for (const std::string& file : files)
            if (std::array<std::uint8_t, 32> bytes; read_fingerprint(file, bytes)) wanted.push_back(bytes);
        std::sort(wanted.begin(), wanted.end());
        for (const auto& fingerprint : fingerprints_)
            if (std::binary_search(wanted.begin(), wanted.end(), fingerprint)) return true;
        return false;
    }
    // Only reached in text mode, where files are matched as exact strings through a hash set.
    const std::unordered_set<std::string> wanted(files.begin(), files.end());
    const std::size_t total = compact_ ? fingerprints_.size() : texts_.size();
    for (std::size_t i = 0; i < total; ++i)
        if (wanted.contains(file(i))) return true;
    return false;
}

// Ids are grouped under the owner's JSON text, so equal owners share one queue. Once that queue
// grows past PER_OWNER, the oldest ids are dropped from both maps.
void labeling::QuoteBook::add(const std::string& id, KeptQuote quote) {
    std::deque<std::string>& ids = by_owner_[json_text(quote.owner())];
    by_id_.insert_or_assign(id, std::move(quote));
    ids.push_back(id);
    while (ids.size() > PER_OWNER) {
        by_id_.erase(ids.front());
        ids.pop_front();
    }
}

// Returns nullptr for an id never added or already evicted.
const labeling::KeptQuote* labeling::QuoteBook::find(const std::string& id) const {
    auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : &found->second;
}

namespace labeling::detail {

// The value of each lower-case hex digit; 16 for every other byte.
constexpr std::array<std::uint8_t, 256> HEX_VALUES = [] {
    std::array<std::uint8_t, 256> values{};
    // 16 marks an invalid byte: it is the one bit no valid digit (0 to 15) has.
    values.fill(16);
    for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return values;
}();

// The 32 bytes of a fingerprint text (64 lower-case hex digits); false for any other text.
bool read_fingerprint(std::string_view text, Fingerprint& out) {
    // Only exactly 64 characters can encode the 32 bytes.
    if (text.size() != 64) return false;
    unsigned invalid = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t high = HEX_VALUES[static_cast<unsigned char>(text[2 * i])];
        const std::uint8_t low = HEX_VALUES[static_cast<unsigned char>(text[2 * i + 1])];
        // Any invalid digit sets bit 16 in the running OR. For example, "0g" gives low = 16 and
        // fails the check at the end.
        invalid |= high | low;
        // For example, "a3" gives 10 << 4 | 3 = 163. Bytes are written even for an invalid text,
        // so callers must check the result.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return (invalid & 16) == 0;
}

Account fetch_account(Bridge& bridge) {
    json::value state = signin::hosted_state(bridge);
    // hosted_state has made sure the answer is an object with `customer`.
    json::value owner = state.as_object().at("customer");
    return {std::move(state), std::move(owner)};
}

json::object& checked_job(json::value& record) {
    json::object* job = record.if_object();
    if (!job) damaged("the record is not a JSON object");
    const json::value* id = job->if_contains("id");
    if (!id || !id->is_string()) damaged("'id' is not a text");
    if (!job->contains("owner")) damaged("'owner' is missing");
    const json::value* keys = job->if_contains("keys");
    if (!keys || !is_text_list(*keys)) damaged("'keys' is not a list of texts");
    json::value* groups = job->if_contains("groups");
    if (!groups || !groups->is_array()) damaged("'groups' is not a list");
    // Each group pairs with the key at the same index.
    if (groups->get_array().size() != keys->get_array().size())
        damaged("'groups' and 'keys' differ in length");
    for (const json::value& item : groups->get_array()) {
        const json::object* group = item.if_object();
        if (!group) damaged("a group is not a JSON object");
        const json::value* key = group->if_contains("key");
        if (!key || !key->is_string()) damaged("a group's 'key' is not a text");
        const json::value* files = group->if_contains("files");
        if (!files || !is_text_list(*files)) damaged("a group's 'files' is not a list of texts");
        // These members are optional, but when present they must be text.
        for (std::string_view member : {"file_name", "server_key"}) {
            const json::value* text = group->if_contains(member);
            if (text && !text->is_string())
                damaged("a group's '" + std::string(member) + "' is not a text");
        }
    }
    const json::value* position = job->if_contains("position");
    if (!position || !is_integer(*position)) damaged("'position' is not an integer");
    // The position may equal the group count, which means the run is past its last group. With 3
    // groups, 0 to 3 pass, and negatives fail on the int64 path.
    if (position->is_int64() ? (position->get_int64() < 0 ||
                                static_cast<std::uint64_t>(position->get_int64()) >
                                    groups->get_array().size())
                             : position->get_uint64() > groups->get_array().size())
        damaged("'position' is outside the run");
    const json::value* status = job->if_contains("status");
    if (!status || !status->is_string()) damaged("'status' is not a text");
    const json::value* requests = job->if_contains("requests");
    if (!requests || !requests->is_object()) damaged("'requests' is not a JSON object");
    for (const auto& entry : requests->get_object())
        if (!entry.value().is_string()) damaged("a request id is not a text");
    return *job;
}

// Meant for records that have passed checked_job.
json::array& groups_of(json::object& job) { return job.at("groups").get_array(); }

// An empty text counts as absent.
bool has_text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() && !value->get_string().empty();
}

// The view points into the object's own string and is valid only while that member is unchanged.
std::string_view text_or_empty(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Accepts 2 whether it was parsed as a signed, unsigned or floating value.
bool is_number_two(const json::value* value) {
    if (!value) return false;
    if (value->is_int64()) return value->get_int64() == 2;
    if (value->is_uint64()) return value->get_uint64() == 2;
    if (value->is_double()) return value->get_double() == 2.0;
    return false;
}

// A missing or non-bool value is neither true nor false, so record_result treats an absent
// acknowledgment_required as matching neither case.
bool is_true(const json::value* value) { return value && value->is_bool() && value->get_bool(); }
bool is_false(const json::value* value) { return value && value->is_bool() && !value->get_bool(); }

// Ids that parse as UUIDs are normalized; any other text is used unchanged.
std::string job_id_of(std::string_view given) {
    if (std::optional<std::string> canonical = try_canonical_uuid(given)) return *canonical;
    return std::string(given);
}

const json::object& label_result(const json::value& answer) {
    if (!answer.is_object()) throw WrongType("The label result must be a JSON object");
    return answer.get_object();
}

// Collects the files of failures marked as blocked, keeping duplicates and failure order. A
// missing or null label_failures gives an empty list.
std::vector<std::string> blocked_files(const json::value& state) {
    std::vector<std::string> blocked;
    const json::value* failures = state.as_object().if_contains("label_failures");
    if (!failures || failures->is_null()) return blocked;
    if (!failures->is_array()) throw WrongType("The account state's 'label_failures' must be a list");
    for (const json::value& failure : failures->get_array()) {
        const json::object* record = failure.if_object();
        if (!record) throw WrongType("A label failure record must be a JSON object");
        if (!counts_as_set(record->if_contains("blocked"))) continue;
        const json::value* files = record->if_contains("files");
        // A blocked failure without files adds nothing.
        if (!files || files->is_null()) continue;
        if (!is_text_list(*files))
            throw WrongType("The 'files' of a label failure record must be a list of texts");
        for (const json::value& file : files->get_array()) blocked.emplace_back(file.get_string());
    }
    return blocked;
}

}  // namespace labeling::detail

// The store file sits in the bridge's folder and is only read by open_job_store and written by
// persist.
labeling::Store::Store(Bridge& bridge) : path(bridge.folder / "jobs.json") {}

labeling::Store& labeling::store(Bridge& bridge) {
    return bridge.part<Store>();
}

namespace {
// The most a job store may hold: far beyond 50,000 runs (about 30 MB), and a bound
// on what a damaged or replaced file can make the start read.
constexpr std::uint64_t STORE_READ_LIMIT = 512ull << 20;
}  // namespace

// Loads the store once under the bridge lock. A missing file leaves the Store as constructed. An
// unreadable file, bad JSON or a non-object top level each throw and leave the file on disk
// untouched.
void labeling::open_job_store(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Store& jobs = store(bridge);
    if (!std::filesystem::exists(jobs.path)) return;
    std::string text;
    try {
        text = read_file(jobs.path, STORE_READ_LIMIT);
    } catch (const NotARegularFile& e) {
        throw std::runtime_error("The labeling job store " + jobs.path.string() + " cannot be read as a store (" +
                                 e.what() + "); it was left as it is. Restore it from a backup or move it away.");
    }
    json::value stored;
    try {
        stored = parse_json(text);
    } catch (const UserError& e) {
        throw std::runtime_error("The labeling job store " + jobs.path.string() +
                                 " is not valid JSON (" + e.what() +
                                 "); it was left as it is. Restore it from a backup or move it away.");
    }
    if (!stored.is_object())
        throw std::runtime_error("The labeling job store " + jobs.path.string() +
                                 " is not a JSON object; it was left as it is. Restore it from a "
                                 "backup or move it away.");
    // The parsed object replaces the in-memory records whole.
    jobs.jobs = std::move(stored.get_object());
}

// Serializes every record, including any not yet checked, and replaces the file whole.
void labeling::persist(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Store& jobs = store(bridge);
    // Written straight from the records into the kept buffer: no copy of the store
    // as a value and none of its text. The file it replaces stays as jobs.tmp and
    // the next write goes over it in place: a store of tens of megabytes, written
    // twice a step, then costs no new blocks and no freed ones on each write.
    JsonWriter out(std::move(jobs.write_buffer), JsonStyle::spaced);
    // The buffer is moved into the writer. Both paths below hand it back, so its capacity survives
    // a failed write as well as a successful one.
    out.value(jobs.jobs);
    try {
        atomic_replace(jobs.path, out.text(), Replaced::kept_as_spare);
    } catch (...) {
        jobs.write_buffer = out.take();
        throw;
    }
    jobs.write_buffer = out.take();
}

// Writes, as one JSON array, every record whose owner equals the given owner by JSON value.
// Records that are not objects are skipped.
void labeling::write_owner_jobs(Bridge& bridge, const json::value& owner, JsonWriter& out) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    JsonWriter designs;
    out.begin_array();
    for (const auto& entry : store(bridge).jobs) {
        const json::object* record = entry.value().if_object();
        if (!record) continue;
        const json::value* record_owner = record->if_contains("owner");
        if (!record_owner || *record_owner != owner) continue;
        // One writer is reused for each record's keys text to avoid a new buffer per record.
        designs.clear();
        // The designs member carries the keys list as a JSON text string. A record without keys
        // gets "[]".
        if (const json::value* keys = record->if_contains("keys")) designs.value(*keys);
        else designs.raw("[]");
        bool written = false;
        out.begin_object();
        for (const auto& member : *record) {
            out.key(member.key());
            // A stored designs member is replaced in place, keeping member order. Otherwise
            // designs is appended after all other members.
            if (member.key() == "designs") {
                out.string(designs.text());
                written = true;
            } else {
                out.value(member.value());
            }
        }
        if (!written) {
            out.key("designs");
            out.string(designs.text());
        }
        out.end_object();
    }
    out.end_array();
}

namespace labeling::detail {

// Only results with delivery_protocol 2 change the job. A "pending" result also needs a queued
// queue_state. Either miss returns an empty Recorded and leaves the job untouched.
Recorded record_result(json::object& job, std::size_t position, const json::object& result) {
    if (!is_number_two(result.if_contains("delivery_protocol"))) return {};
    const json::value* status = result.if_contains("status");
    const std::string_view status_text =
        status && status->is_string() ? std::string_view(status->get_string()) : std::string_view();
    if (status_text == "pending" && !is_queued_state(result.if_contains("queue_state")))
        return {};

    // The position must index a group of a record that has passed checked_job.
    json::object& group = groups_of(job).at(position).get_object();
    group["delivery_protocol"] = 2;
    if (counts_as_set(result.if_contains("request_id"))) {
        const json::value& id = result.at("request_id");
        if (!id.is_string()) throw UserError("Invalid id");
        // Request ids are kept in requests under position_name(position), stored in canonical UUID
        // form.
        job.at("requests").get_object()[position_name(position)] = canonical_uuid(id.get_string());
    }
    if (counts_as_set(result.if_contains("key"))) {
        const json::value& key = result.at("key");
        if (!key.is_string()) throw WrongType("The label result's 'key' must be text");
        group["server_key"] = key;
    }
    const json::value* required = result.if_contains("acknowledgment_required");
    // A finished result that explicitly needs no acknowledgment is marked delivered and
    // acknowledged. This is the only case reported as confirmed.
    if ((status_text == "complete" || status_text == "delivered") && is_false(required)) {
        group["delivery_pending"] = false;
        group["delivery_acknowledged"] = true;
        return {std::nullopt, true};
    }
    // A complete result that needs acknowledgment yields a receipt naming the job, position, owner
    // and server_key. server_key may come from this result or an earlier one, and is null if
    // neither set it.
    if (status_text == "complete" && is_true(required)) {
        group["delivery_pending"] = true;
        const json::value* key = group.if_contains("server_key");
        return {json::object{{"job", job.at("id")},
                             {"position", position},
                             {"owner", job.at("owner")},
                             {"key", key ? *key : json::value(nullptr)}},
                false};
    }
    // Any other status or acknowledgment value keeps the changes above in memory without a receipt
    // or confirmation.
    return {};
}

}  // namespace labeling::detail

// Runs under the bridge lock. Only a confirmed result writes the store at once; other changes stay
// in the in-memory job until a later persist.
std::optional<json::object> labeling::delivery_receipt(Bridge& bridge, json::object& job,
                                                       std::size_t position,
                                                       const json::object& result) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Recorded recorded = record_result(job, position, result);
    if (recorded.confirmed) persist(bridge);
    return std::move(recorded.receipt);
}

}  // namespace quiltarium
