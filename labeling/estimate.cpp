// The labeling estimate: restores what the account already holds for a selection,
// recovers one saved run the page names, asks about unconfirmed labels of earlier
// runs whose designs are all selected, cuts the selection into groups and answers
// a quote of the groups that still need a label.
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/monotonic_resource.hpp>

#include "labeling/internal.hpp"
#include "labeling/labeling.hpp"
#include "signin/signin.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

using namespace labeling::detail;
using labeling::KeptQuote;
using labeling::store;

namespace {

constexpr std::size_t RESTORE_SLICE = 2000;
constexpr const char* RECOVERY_MISMATCH =
    "Saved labeling queue request does not match this account and design";

// The request body, read and type-checked before anything else happens.
struct Selection {
    Fingerprints items;
    std::vector<Fingerprints> groups;  // empty: one group per item
    std::optional<std::string> recover;
};

Fingerprints text_list(const json::value& value, std::string_view fault) {
    if (!value.is_array()) throw WrongType(std::string(fault));
    Fingerprints out;
    out.reserve(value.get_array().size());
    for (const json::value& item : value.get_array()) {
        if (!item.is_string()) throw WrongType(std::string(fault));
        out.push_back(item.get_string());
    }
    return out;
}

// Reads the body's items, proposed groups and recovery job id; WrongType or
// MissingMember before anything else happens.
Selection read_selection(const json::value& body) {
    const json::object& members = as_object(body, "The request body");
    Selection selection;
    const json::value* items = members.if_contains("items");
    if (!items) throw MissingMember("items");
    selection.items = text_list(*items, "'items' must be a list of fingerprint texts");
    if (const json::value* groups = members.if_contains("groups"); groups && !groups->is_null()) {
        constexpr std::string_view fault = "'groups' must be a list of lists of fingerprint texts";
        if (!groups->is_array()) throw WrongType(std::string(fault));
        for (const json::value& group : groups->get_array())
            selection.groups.push_back(text_list(group, fault));
    }
    const json::value* recover = members.if_contains("recoverQueueJob");
    if (counts_as_set(recover)) {
        if (!recover->is_string()) throw WrongType("'recoverQueueJob' must be a job id text");
        selection.recover = job_id_of(recover->get_string());
    }
    return selection;
}

const json::object& answer_object(const json::value& answer, std::string_view operation) {
    if (!answer.is_object())
        throw WrongType("The answer of " + std::string(operation) + " must be a JSON object");
    return answer.get_object();
}

// Boost.JSON's erase moves the last member into the gap; the answer keeps the
// order in which labels were restored, so the object is rebuilt without `key`.
void erase_keeping_order(json::object& object, std::string_view key) {
    if (!object.contains(key)) return;
    json::object kept(object.storage());
    kept.reserve(object.size());
    for (auto& entry : object)
        if (entry.key() != key) kept.emplace(entry.key(), std::move(entry.value()));
    object = std::move(kept);
}

// The name under which `file` is labelled: its alias, or the file itself.
std::string_view label_name(const json::object& aliases, std::string_view file) {
    const json::value* alias = aliases.if_contains(file);
    return alias && alias->is_string() ? std::string_view(alias->get_string()) : file;
}

// The parts of the quote record. A selection of 100,000 files makes several
// hundred thousand small values; they are all carved from one arena that goes
// with the answer and is released at once, instead of one allocation each.
struct Quote {
    explicit Quote(const json::storage_ptr& arena)
        : aliases(arena), restored(arena), receipts(arena), confirmed(arena), unknown(arena) {}
    json::object aliases;
    json::object restored;
    json::array receipts;
    json::array confirmed;
    json::array unknown;
};

// The jobs the checkpoints of one estimate change, as the file holds them, and the
// receipts and unknown requests those checkpoints give the quote.
struct Checkpoints {
    Bridge& bridge;
    SavedJobs& on_disk;
    Quote& quote;
};

// Checks the recovery job the body names: a job of this owner with exactly one
// group, whose files are the selected files as a set. The job, kept as the file
// holds it; RECOVERY_MISMATCH otherwise.
json::object& recovery_job(Bridge& bridge, const std::string& id, const json::value& owner,
                           const SelectedFiles& selected, SavedJobs& on_disk) {
    json::value* record = store(bridge).jobs.if_contains(id);
    if (!record) throw UserError(RECOVERY_MISMATCH);
    json::object& job = checked_job(*record);
    if (job.at("owner") != owner || groups_of(job).size() != 1) throw UserError(RECOVERY_MISMATCH);
    std::unordered_set<std::string_view> files;
    for (const json::value& file : groups_of(job)[0].at("files").get_array()) files.insert(file.get_string());
    bool same = files.size() == selected.size();
    for (std::string_view file : files) same = same && selected.contains(file);
    if (!same) throw UserError(RECOVERY_MISMATCH);
    on_disk.keep(id);
    return job;
}

// Merges one restore answer into the quote; a later entry replaces an earlier one.
void merge_restore(Quote& quote, const json::value& answer) {
    const json::object& members = answer_object(answer, "restore");
    const json::value& restored = require(members, "restored");
    const json::value& aliases = require(members, "aliases");
    if (!restored.is_object()) throw WrongType("The restored labels must be a JSON object");
    if (!aliases.is_object()) throw WrongType("The restored aliases must be a JSON object");
    for (const auto& entry : restored.get_object()) quote.restored[entry.key()] = entry.value();
    for (const auto& entry : aliases.get_object()) {
        if (!entry.value().is_string()) throw WrongType("A restored alias must be a text");
        quote.aliases[entry.key()] = entry.value();
    }
}

// Asks `restore` about the items, 2000 fingerprints per call in their order, and
// merges every answer into the quote.
void restore_selection(Bridge& bridge, const Fingerprints& items, Quote& quote) {
    for (std::size_t offset = 0; offset < items.size(); offset += RESTORE_SLICE) {
        json::monotonic_resource request_arena;
        json::array hashes(&request_arena);
        const std::size_t end = std::min(items.size(), offset + RESTORE_SLICE);
        hashes.reserve(end - offset);
        for (std::size_t i = offset; i < end; ++i) hashes.emplace_back(items[i]);
        json::object request(&request_arena);
        request.emplace("hashes", std::move(hashes));
        const json::value sent(std::move(request));
        merge_restore(quote, signin::call(bridge, "restore", &sent));
    }
}

// The label result of the group at `position`, or nothing when the account service
// no longer knows its request: that group is then listed in the quote's
// `unknown_requests` ({job, position, key}) and the rest of the selection is
// estimated all the same.
std::optional<json::value> status_query(Bridge& bridge, const json::object& job, const json::object& group,
                                        std::size_t position, json::array& unknown) {
    const json::value* request_id = job.at("requests").get_object().if_contains(position_name(position));
    const json::value body = json::object{{"key", group.at("server_key")},
                                          {"request_id", request_id ? *request_id : json::value(nullptr)}};
    try {
        return signin::call(bridge, "label/status", &body);
    } catch (const NotKnownThere&) {
        const json::value* id = job.if_contains("id");
        unknown.emplace_back(json::object{{"job", id ? *id : json::value(nullptr)},
                                          {"position", static_cast<std::int64_t>(position)},
                                          {"key", group.at("server_key")}});
        return std::nullopt;
    }
}

std::string_view status_of(const json::object& result) {
    const json::value& status = require(result, "status");
    return status.is_string() ? std::string_view(status.get_string()) : std::string_view();
}

// Sets `restored`[key] to the saved label and the alias of every file of the group.
void restore_group(Quote& quote, const json::value& key, const json::value& saved,
                   const json::object& group) {
    quote.restored[key.get_string()] = saved;
    for (const json::value& file : group.at("files").get_array()) quote.aliases[file.get_string()] = key;
}

// Marks an active recovery job completed at position 1 and writes the store.
void complete_recovery(Bridge& bridge, json::object& job, SavedJobs& on_disk) {
    if (job.at("status").get_string() != "active") return;
    job["position"] = 1;
    job["status"] = "completed";
    on_disk.persist(bridge);
}

// What delivery_receipt does, with the write through `on_disk` (a job that cannot be
// written goes back to what the file holds); a receipt joins the quote's receipts.
void record_checkpoint(Checkpoints& at, json::object& job, std::size_t position, const json::object& result) {
    Recorded recorded = record_result(job, position, result);
    if (recorded.confirmed) at.on_disk.persist(at.bridge);
    if (recorded.receipt) at.quote.receipts.emplace_back(std::move(*recorded.receipt));
}

// Recovers a recovery job whose group has a service key: confirmed already, or
// asked about, restored when complete, and its restored entries dropped otherwise.
void recover_keyed(Checkpoints& at, json::object& job, json::object& group) {
    Quote& quote = at.quote;
    const json::value key = group.at("server_key");
    const json::object files_entry{{"key", key}, {"files", group.at("files")}};
    if (counts_as_set(group.if_contains("delivery_acknowledged"))) {
        quote.confirmed.emplace_back(files_entry);
        return;
    }
    // A request the account service no longer knows is only reported: what
    // `restore` gave for its files stands.
    const std::optional<json::value> answer = status_query(at.bridge, job, group, 0, quote.unknown);
    if (!answer) return;
    const json::object& result = label_result(*answer);
    record_checkpoint(at, job, 0, result);
    const std::string_view status = status_of(result);
    if (status == "delivered") quote.confirmed.emplace_back(files_entry);
    if (status == "complete") {
        restore_group(quote, key, require(result, "saved"), group);
        complete_recovery(at.bridge, job, at.on_disk);
        return;
    }
    for (const json::value& file : group.at("files").get_array()) {
        const std::string name(label_name(quote.aliases, file.get_string()));
        erase_keeping_order(quote.restored, name);
    }
}

// Recovers the named job: by its service key when it has one, else it is completed
// when every one of its files was restored. The group handled by its key, if any,
// which the scan then leaves out.
const json::object* recover(Checkpoints& at, json::object& job) {
    json::object& group = groups_of(job)[0].get_object();
    if (has_text(group, "server_key")) {
        recover_keyed(at, job, group);
        return &group;
    }
    bool all_restored = true;
    for (const json::value& file : group.at("files").get_array())
        all_restored = all_restored && at.quote.restored.contains(label_name(at.quote.aliases, file.get_string()));
    if (all_restored) complete_recovery(at.bridge, job, at.on_disk);
    return nullptr;
}

// A job of the store the scan reads: a readable record of `owner`, else nothing. A
// record that cannot be read is left out of the scan (and as it is in the file): it
// cannot be resumed, and it must not stop new estimates.
json::object* scanned_job(json::value& record, const json::value& owner) {
    // Another owner's record is passed over before its shape is checked.
    if (const json::object* raw = record.if_object())
        if (const json::value* stored = raw->if_contains("owner"); stored && *stored != owner) return nullptr;
    try {
        json::object& job = checked_job(record);
        return job.at("owner") == owner ? &job : nullptr;
    } catch (const UserError&) {
        return nullptr;
    }
}

// Asks about one scanned group, records its checkpoint, and restores its label when
// it is complete.
void query_saved_group(Checkpoints& at, const std::string& id, json::object& job, std::size_t position) {
    const json::object& group = groups_of(job)[position].get_object();
    const std::optional<json::value> answer = status_query(at.bridge, job, group, position, at.quote.unknown);
    if (!answer) return;
    const json::object& result = label_result(*answer);
    at.on_disk.keep(id);
    record_checkpoint(at, job, position, result);
    if (status_of(result) != "complete") return;
    const json::value& key = require(result, "key");
    if (!is_text(key)) throw WrongType("The label result's 'key' must be text");
    restore_group(at.quote, key, require(result, "saved"), group);
}

// Asks about every saved, unconfirmed label of this owner whose designs are all
// selected, in store order and position order.
void scan_deliveries(Checkpoints& at, const json::value& owner, const json::object* handled,
                     const SelectedFiles& selected) {
    for (auto& entry : store(at.bridge).jobs) {
        json::object* job = scanned_job(entry.value(), owner);
        if (!job) continue;
        const json::array& groups = groups_of(*job);
        for (std::size_t position = 0; position < groups.size(); ++position)
            if (asks_about(groups[position].get_object(), handled, selected))
                query_saved_group(at, std::string(entry.key()), *job, position);
    }
}

// Keeps what `begin` reads of the quote (the owner, the groups and the credits);
// the aliases and restored labels of a large selection are not kept at all.
void keep_quote(Bridge& bridge, const std::string& id, const json::value& owner,
                std::span<const KeptQuote::GroupText> needed) {
    store(bridge).quotes.add(id, KeptQuote(owner, needed, static_cast<std::int64_t>(needed.size())));
}

// The groups to label as {key, files} records, then their keys.
void write_needed(JsonWriter& out, std::span<const KeptQuote::GroupText> needed) {
    out.key("groups");
    out.begin_array();
    for (const KeptQuote::GroupText& group : needed) {
        out.begin_object();
        out.key("key");
        out.string(group.key);
        out.key("files");
        out.begin_array();
        for (std::string_view file : group.files) out.string(file);
        out.end_array();
        out.end_object();
    }
    out.end_array();
    out.key("pending");
    out.begin_array();
    for (const KeptQuote::GroupText& group : needed) out.string(group.key);
    out.end_array();
}

// Room for the whole quote text at once (a text without escapes fits), so that a
// large answer is not copied as it grows.
std::size_t quote_size(const Quote& quote, const Grouping& grouping, std::span<const KeptQuote::GroupText> needed) {
    std::size_t size = 1024 + 160 * (quote.aliases.size() + quote.restored.size());
    for (const auto& [file, key] : grouping.added_aliases()) size += file.size() + key.size() + 8;
    for (const KeptQuote::GroupText& group : needed) {
        size += 2 * group.key.size() + 32;
        for (std::string_view file : group.files) size += file.size() + 4;
    }
    return size + size / 8;
}

// The quote record as the route answers it, written straight from its pieces.
std::string write_quote(const std::string& id, const json::value& owner, const Quote& quote,
                        const Grouping& grouping, std::span<const KeptQuote::GroupText> needed) {
    JsonWriter out;
    out.reserve(quote_size(quote, grouping, needed));
    out.begin_object();
    out.key("quote");
    out.string(id);
    out.key("aliases");
    out.begin_object();
    for (const auto& known : quote.aliases) {
        out.key(known.key());
        out.value(known.value());
    }
    for (const auto& [file, key] : grouping.added_aliases()) {
        out.key(file);
        out.string(key);
    }
    out.end_object();
    out.key("restored");
    out.value(quote.restored);
    write_needed(out, needed);
    const auto count = static_cast<std::int64_t>(needed.size());
    const std::pair<const char*, std::int64_t> numbers[] = {
        {"needed", count}, {"credits", count}, {"unsupported", 0}, {"blocked", grouping.blocked()}};
    for (const auto& [name, number] : numbers) {
        out.key(name);
        out.integer(number);
    }
    out.key("owner");
    out.value(owner);
    out.key("delivery_receipts");
    out.value(quote.receipts);
    out.key("delivery_confirmed");
    out.value(quote.confirmed);
    if (!quote.unknown.empty()) {
        out.key("unknown_requests");
        out.value(quote.unknown);
    }
    out.end_object();
    return out.take();
}

}  // namespace

namespace labeling::detail {

SelectedFiles::SelectedFiles(std::span<const std::string_view> items) : items_(items), taken_(items.size(), 0) {
    std::size_t capacity = 16;
    while (capacity < 2 * items.size()) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t hash = hash_of(items[i]);
        Slot& slot = slots_[probe(items[i], hash)];
        if (slot.index == EMPTY) {
            slot = {tag_of(hash), static_cast<std::uint32_t>(i)};
            ++size_;
        }
    }
}

bool SelectedFiles::take(std::string_view file) {
    const std::uint32_t index = slots_[probe(file, hash_of(file))].index;
    if (index == EMPTY || taken_[index]) return false;
    taken_[index] = 1;
    return true;
}

std::size_t SelectedFiles::probe(std::string_view text, std::size_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    std::size_t at = hash & mask_;
    while (slots_[at].index != EMPTY && (slots_[at].tag != tag || items_[slots_[at].index] != text))
        at = (at + 1) & mask_;
    return at;
}

Grouping::Grouping(SelectedFiles& selected, json::object& aliases, const json::object& restored,
                   const std::unordered_set<std::string_view>& blocked)
    : selected_(selected), aliases_(aliases), restored_(restored), blocked_files_(blocked) {
    files_.reserve(selected.size());
    added_aliases_.reserve(selected.size());
}

void Grouping::group(std::span<const std::string_view> items, std::span<const Fingerprints> proposed) {
    for (const Fingerprints& group : proposed) propose(group);
    // Selected items that no proposed group took (every item, when none was
    // proposed), each a group of its own, keyed and checked against what the account
    // already holds like every other group: a design labelled before is neither
    // charged again nor given a new alias.
    for (const std::string_view& item : items) propose(std::span(&item, 1));
}

std::vector<KeptQuote::GroupText> Grouping::needed() const {
    std::vector<KeptQuote::GroupText> out;
    out.reserve(groups_.size());
    for (const Needed& group : groups_)
        out.push_back({group.key, std::span(files_).subspan(group.first, group.count)});
    return out;
}

void Grouping::propose(std::span<const std::string_view> proposed) {
    members_.clear();
    // Marking each file grouped as it is taken drops repeats within the group
    // (keeping the first) and files of earlier groups in one pass.
    for (std::string_view file : proposed)
        if (selected_.take(file)) members_.push_back(file);
    if (!members_.empty()) add(members_);
}

std::string_view Grouping::key_of(std::span<const std::string_view> members) {
    if (!aliases_.empty()) {
        for (std::string_view file : members) {
            // Copied: the alias itself is replaced below.
            if (const json::value* alias = aliases_.if_contains(file))
                return alias_keys_.emplace_back(alias->get_string());
        }
    }
    return members.front();
}

bool Grouping::holds_blocked(std::span<const std::string_view> members) const {
    if (blocked_files_.empty()) return false;
    for (std::string_view file : members)
        if (blocked_files_.contains(file)) return true;
    return false;
}

void Grouping::add(std::span<const std::string_view> members) {
    const std::string_view key = key_of(members);
    // Every file is taken by one group only, so the aliases a group can meet are
    // those known before the grouping (restored, recovered and scanned); the aliases
    // the grouping adds are kept flat and written after those.
    for (std::string_view file : members) {
        if (auto known = aliases_.empty() ? aliases_.end() : aliases_.find(file); known != aliases_.end())
            known->value() = key;
        else
            added_aliases_.emplace_back(file, key);
    }
    if (!restored_.empty() && restored_.contains(key)) return;
    if (holds_blocked(members)) {
        ++blocked_;
        return;
    }
    groups_.push_back({key, files_.size(), members.size()});
    files_.insert(files_.end(), members.begin(), members.end());
}

bool asks_about(const json::object& group, const json::object* handled, const SelectedFiles& selected) {
    if (&group == handled || !is_number_two(group.if_contains("delivery_protocol")) ||
        counts_as_set(group.if_contains("delivery_acknowledged")) || !has_text(group, "server_key"))
        return false;
    for (const json::value& file : group.at("files").get_array())
        if (!selected.contains(file.get_string())) return false;
    return true;
}

}  // namespace labeling::detail

JsonText labeling::assess(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const Selection selection = read_selection(body);
    const Account account = fetch_account(bridge);
    const std::vector<std::string> blocked_list = blocked_files(account.state);
    // Every selected fingerprint, and whether a group has taken it yet.
    SelectedFiles selected(selection.items);
    SavedJobs on_disk(store(bridge));
    json::object* recovery =
        selection.recover ? &recovery_job(bridge, *selection.recover, account.owner, selected, on_disk) : nullptr;

    const json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>();
    Quote quote(arena);
    Checkpoints checkpoints{bridge, on_disk, quote};
    restore_selection(bridge, selection.items, quote);
    const json::object* handled = recovery ? recover(checkpoints, *recovery) : nullptr;
    scan_deliveries(checkpoints, account.owner, handled, selected);
    // The pending flags of the receipts reach the file before the page sees them.
    if (!quote.receipts.empty()) on_disk.persist(bridge);

    const std::unordered_set<std::string_view> blocked(blocked_list.begin(), blocked_list.end());
    Grouping grouping(selected, quote.aliases, quote.restored, blocked);
    grouping.group(selection.items, selection.groups);
    const std::vector<KeptQuote::GroupText> needed = grouping.needed();
    const std::string id = new_uuid();
    keep_quote(bridge, id, account.owner, needed);
    return JsonText{write_quote(id, account.owner, quote, grouping, needed)};
}

}  // namespace quiltarium
