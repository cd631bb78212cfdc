// The labeling estimate: restores what the account already holds for a selection,
// recovers one saved run the page names, asks about unconfirmed labels of earlier
// runs whose designs are all selected, cuts the selection into groups and answers
// a quote of the groups that still need a label.
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "labeling/internal.hpp"
#include "labeling/labeling.hpp"
#include "signin/signin.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

using namespace labeling::detail;

namespace {

constexpr std::size_t RESTORE_SLICE = 2000;
constexpr const char* RECOVERY_MISMATCH =
    "Saved labeling queue request does not match this account and design";

using Fingerprints = std::vector<std::string_view>;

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

// The selected files, and whether a group has taken each yet: one flat table of
// eight-byte slots (open addressing, at most half full), each the index of a
// selected text and 32 bits of its hash, so that the table of a large selection
// stays small and a probe reads a text only where the hash bits match.
class SelectedFiles {
public:
    explicit SelectedFiles(const Fingerprints& items) : items_(items), taken_(items.size(), 0) {
        std::size_t capacity = 16;
        while (capacity < 2 * items.size()) capacity *= 2;
        slots_.resize(capacity);
        mask_ = capacity - 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::size_t hash = hash_of(items[i]);
            Slot& slot = probe(items[i], hash);
            if (slot.index == EMPTY) {
                slot = {tag_of(hash), static_cast<std::uint32_t>(i)};
                ++size_;
            }
        }
    }

    std::size_t size() const { return size_; }
    bool contains(std::string_view file) { return probe(file, hash_of(file)).index != EMPTY; }
    // Marks `file` taken; false when it is not selected or was taken before.
    bool take(std::string_view file) {
        const std::uint32_t index = probe(file, hash_of(file)).index;
        if (index == EMPTY || taken_[index]) return false;
        taken_[index] = 1;
        return true;
    }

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
    // The slot of `text`, or the free slot where it would go.
    Slot& probe(std::string_view text, std::size_t hash) {
        const std::uint32_t tag = tag_of(hash);
        std::size_t at = hash & mask_;
        while (slots_[at].index != EMPTY && (slots_[at].tag != tag || items_[slots_[at].index] != text))
            at = (at + 1) & mask_;
        return slots_[at];
    }

    const Fingerprints& items_;
    std::vector<std::uint8_t> taken_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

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
    std::int64_t blocked = 0;
    json::array receipts;
    json::array confirmed;
    json::array unknown;
};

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

void complete_recovery(Bridge& bridge, json::object& job) {
    if (job.at("status").get_string() != "active") return;
    job["position"] = 1;
    job["status"] = "completed";
    labeling::persist(bridge);
}

}  // namespace

std::string labeling::assess_text(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const Selection selection = read_selection(body);
    const Account account = fetch_account(bridge);
    const std::vector<std::string> blocked_list = blocked_files(account.state);
    const std::unordered_set<std::string_view> blocked(blocked_list.begin(), blocked_list.end());
    // Every selected fingerprint, and whether a group has taken it yet.
    SelectedFiles selected(selection.items);
    const auto is_selected = [&](std::string_view file) { return selected.contains(file); };

    // The recovery job: one group of this owner over exactly the selected files.
    json::object* recovery = nullptr;
    if (selection.recover) {
        json::value* record = store(bridge).jobs.if_contains(*selection.recover);
        if (!record) throw UserError(RECOVERY_MISMATCH);
        json::object& job = checked_job(*record);
        if (job.at("owner") != account.owner || groups_of(job).size() != 1)
            throw UserError(RECOVERY_MISMATCH);
        std::unordered_set<std::string_view> files;
        for (const json::value& file : groups_of(job)[0].at("files").get_array())
            files.insert(file.get_string());
        bool same = files.size() == selected.size();
        for (std::string_view file : files) same = same && is_selected(file);
        if (!same) throw UserError(RECOVERY_MISMATCH);
        recovery = &job;
    }

    // Restore what the account already holds, 2000 fingerprints per call.
    const json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>();
    Quote quote(arena);
    for (std::size_t offset = 0; offset < selection.items.size(); offset += RESTORE_SLICE) {
        json::monotonic_resource request_arena;
        json::array hashes(&request_arena);
        const std::size_t end = std::min(selection.items.size(), offset + RESTORE_SLICE);
        hashes.reserve(end - offset);
        for (std::size_t i = offset; i < end; ++i) hashes.emplace_back(selection.items[i]);
        json::object request(&request_arena);
        request.emplace("hashes", std::move(hashes));
        const json::value sent(std::move(request));
        merge_restore(quote, signin::call(bridge, "restore", &sent));
    }

    // Recover the named job.
    const json::object* handled = nullptr;
    if (recovery) {
        json::object& job = *recovery;
        json::object& group = groups_of(job)[0].get_object();
        if (has_text(group, "server_key")) {
            const json::value key = group.at("server_key");
            const json::object files_entry{{"key", key}, {"files", group.at("files")}};
            handled = &group;
            if (counts_as_set(group.if_contains("delivery_acknowledged"))) {
                quote.confirmed.emplace_back(files_entry);
            } else if (const std::optional<json::value> answer =
                           status_query(bridge, job, group, 0, quote.unknown)) {
                // A request the account service no longer knows is only reported:
                // what `restore` gave for its files stands.
                const json::object& result = label_result(*answer);
                if (auto receipt = delivery_receipt(bridge, job, 0, result))
                    quote.receipts.emplace_back(std::move(*receipt));
                const std::string_view status = status_of(result);
                if (status == "delivered") quote.confirmed.emplace_back(files_entry);
                if (status == "complete") {
                    restore_group(quote, key, require(result, "saved"), group);
                    complete_recovery(bridge, job);
                } else {
                    for (const json::value& file : group.at("files").get_array()) {
                        const std::string name(label_name(quote.aliases, file.get_string()));
                        erase_keeping_order(quote.restored, name);
                    }
                }
            }
        } else {
            bool all_restored = true;
            for (const json::value& file : group.at("files").get_array())
                all_restored = all_restored &&
                               quote.restored.contains(label_name(quote.aliases, file.get_string()));
            if (all_restored) complete_recovery(bridge, job);
        }
    }

    // Ask about every saved, unconfirmed label of this owner whose designs are all
    // selected. A record that cannot be read is left out of the scan (and as it is
    // in the file): it cannot be resumed, and it must not stop new estimates.
    for (auto& entry : store(bridge).jobs) {
        // Another owner's record is passed over before its shape is checked.
        if (const json::object* raw = entry.value().if_object())
            if (const json::value* owner = raw->if_contains("owner"); owner && *owner != account.owner) continue;
        json::object* job = nullptr;
        try {
            job = &checked_job(entry.value());
        } catch (const UserError&) {
            continue;
        }
        if (job->at("owner") != account.owner) continue;
        json::array& groups = groups_of(*job);
        for (std::size_t position = 0; position < groups.size(); ++position) {
            json::object& group = groups[position].get_object();
            if (&group == handled || !is_number_two(group.if_contains("delivery_protocol")) ||
                counts_as_set(group.if_contains("delivery_acknowledged")) ||
                !has_text(group, "server_key"))
                continue;
            bool all_selected = true;
            for (const json::value& file : group.at("files").get_array())
                all_selected = all_selected && is_selected(file.get_string());
            if (!all_selected) continue;
            const std::optional<json::value> answer = status_query(bridge, *job, group, position, quote.unknown);
            if (!answer) continue;
            const json::object& result = label_result(*answer);
            if (auto receipt = delivery_receipt(bridge, *job, position, result))
                quote.receipts.emplace_back(std::move(*receipt));
            if (status_of(result) == "complete") {
                const json::value& key = require(result, "key");
                if (!key.is_string()) throw WrongType("The label result's 'key' must be text");
                restore_group(quote, key, require(result, "saved"), group);
            }
        }
    }
    if (!quote.receipts.empty()) persist(bridge);

    // Group the selection: the proposed groups (or one per item) in order, each
    // cut to the selected fingerprints not grouped before. Every file is taken by
    // one group only, so the aliases a group can meet are those known before the
    // grouping (restored, recovered and scanned); the aliases the grouping adds
    // are kept flat and written after those.
    struct NeededGroup {
        std::string_view key;
        std::size_t first = 0;  // in needed_files
        std::size_t count = 0;
    };
    std::vector<NeededGroup> needed_groups;
    std::vector<std::string_view> needed_files;
    needed_files.reserve(selected.size());
    std::vector<std::pair<std::string_view, std::string_view>> added_aliases;  // file -> key
    added_aliases.reserve(selected.size());
    // Keys taken from a known alias, copied: the alias itself may be replaced.
    std::deque<std::string> alias_keys;
    auto add_group = [&](std::span<const std::string_view> members) {
        std::string_view key = members.front();
        if (!quote.aliases.empty()) {
            for (std::string_view file : members) {
                if (const json::value* alias = quote.aliases.if_contains(file)) {
                    key = alias_keys.emplace_back(alias->get_string());
                    break;
                }
            }
        }
        for (std::string_view file : members) {
            if (auto known = quote.aliases.empty() ? quote.aliases.end() : quote.aliases.find(file);
                known != quote.aliases.end())
                known->value() = key;
            else
                added_aliases.emplace_back(file, key);
        }
        if (!quote.restored.empty() && quote.restored.contains(key)) return;
        if (!blocked.empty()) {
            for (std::string_view file : members) {
                if (blocked.contains(file)) {
                    ++quote.blocked;
                    return;
                }
            }
        }
        needed_groups.push_back({key, needed_files.size(), members.size()});
        needed_files.insert(needed_files.end(), members.begin(), members.end());
    };
    // Takes `file` into a group when it is selected and no group has it yet.
    const auto take = [&](std::string_view file) { return selected.take(file); };
    Fingerprints members;
    auto propose = [&](std::span<const std::string_view> proposed) {
        members.clear();
        // Marking each file grouped as it is taken drops repeats within the group
        // (keeping the first) and files of earlier groups in one pass.
        for (std::string_view file : proposed)
            if (take(file)) members.push_back(file);
        if (!members.empty()) add_group(members);
    };
    if (selection.groups.empty()) {
        for (const std::string_view& item : selection.items) propose(std::span(&item, 1));
    } else {
        for (const Fingerprints& proposed : selection.groups) propose(proposed);
        // Selected items that no proposed group took, each a group of its own, keyed
        // and checked against what the account already holds like every other group:
        // a design labelled before is neither charged again nor given a new alias.
        for (const std::string_view& item : selection.items)
            if (take(item)) add_group(std::span(&item, 1));
    }

    const std::string id = new_uuid();
    const auto needed = static_cast<std::int64_t>(needed_groups.size());
    // `begin` reads only the owner, the groups and the credits; the aliases and
    // restored labels of a large selection are not kept at all.
    std::vector<KeptQuote::GroupText> kept;
    kept.reserve(needed_groups.size());
    for (const NeededGroup& group : needed_groups)
        kept.push_back({group.key, std::span(needed_files).subspan(group.first, group.count)});
    store(bridge).quotes.add(id, KeptQuote(account.owner, kept, needed));

    // The quote record, written as it is answered.
    // Room for the whole text at once (a text without escapes fits), so that a
    // large answer is not copied as it grows.
    std::size_t size = 1024 + 160 * (quote.aliases.size() + quote.restored.size());
    for (const auto& [file, key] : added_aliases) size += file.size() + key.size() + 8;
    for (const KeptQuote::GroupText& group : kept) size += 2 * group.key.size() + 32;
    for (std::string_view file : needed_files) size += file.size() + 4;
    JsonWriter out;
    out.reserve(size + size / 8);
    out.begin_object();
    out.key("quote");
    out.string(id);
    out.key("aliases");
    out.begin_object();
    for (const auto& known : quote.aliases) {
        out.key(known.key());
        out.value(known.value());
    }
    for (const auto& [file, key] : added_aliases) {
        out.key(file);
        out.string(key);
    }
    out.end_object();
    out.key("restored");
    out.value(quote.restored);
    out.key("groups");
    out.begin_array();
    for (const KeptQuote::GroupText& group : kept) {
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
    for (const KeptQuote::GroupText& group : kept) out.string(group.key);
    out.end_array();
    out.key("needed");
    out.integer(needed);
    out.key("credits");
    out.integer(needed);
    out.key("unsupported");
    out.integer(0);
    out.key("blocked");
    out.integer(quote.blocked);
    out.key("owner");
    out.value(account.owner);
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

json::value labeling::assess(Bridge& bridge, const json::value& body) {
    const std::string text = assess_text(bridge, body);
    // Our own text: its nesting was bounded where its parts were read.
    json::parse_options options;
    options.max_depth = 1024;
    return json::parse(text, {}, options);
}

}  // namespace quiltarium
