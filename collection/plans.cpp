// The collection plan store: one plan per owner, loaded once at start and written
// whole after every change. A file that does not pass the loading rules is kept
// as it is for the user to review: the store then holds no plans and refuses every
// write, so nothing can replace or remove that file until the next start.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/string.hpp>

#include "collection/collection.hpp"

namespace quiltarium {

namespace {

constexpr std::size_t MAX_FAMILIES = 100'000;
constexpr std::size_t MAX_FAMILY_SIZE = 100;
constexpr std::size_t MAX_FINGERPRINTS = 100'000;
constexpr std::size_t MAX_CHUNK_FINGERPRINTS = 15'000;
constexpr std::int64_t MAX_CAPACITY = 5'000;

constexpr std::string_view STATES[] = {"active", "paused", "complete", "stopped"};

bool is_fingerprint(const json::value& value) {
    const json::string* text = value.if_string();
    return text && text->size() == 64 && std::all_of(text->begin(), text->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A non-negative integer as parsed (int64 or uint64 without fraction or
// exponent), or nullopt.
std::optional<std::uint64_t> whole_number(const json::value& value) {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
}

std::uint64_t number_of(const json::object& plan, std::string_view key) {
    return whole_number(plan.at(key)).value_or(0);
}

bool chunk_is_open(const json::object& plan) {
    const json::value* request_id = plan.if_contains("request_id");
    return counts_as_set(request_id);
}

// The families the open chunk holds, bounded by what is left of the plan. A
// loaded plan may carry a chunk_size that is not a whole number or does not fit
// its groups; such a chunk holds what fits (possibly nothing).
std::uint64_t open_chunk_size(const json::object& plan) {
    const std::uint64_t offset = number_of(plan, "offset");
    const std::uint64_t total = number_of(plan, "total");
    const std::uint64_t size = whole_number(plan.at("chunk_size")).value_or(0);
    return offset >= total ? 0 : std::min(size, total - offset);
}

std::size_t fingerprints_in(const json::value& family) {
    const json::array* list = family.if_array();
    return list ? list->size() : 1;
}

json::value summary_of(const json::object& plan) {
    return json::object{{"id", plan.at("id")},
                        {"state", plan.at("state")},
                        {"offset", plan.at("offset")},
                        {"total", plan.at("total")},
                        {"job", plan.at("job")}};
}

// Members are changed through at(): operator[] may grow the object's table
// (and move its values) even when the member exists.
void close_chunk(json::object& plan) {
    plan.at("job") = nullptr;
    plan.at("request_id") = nullptr;
    plan.at("chunk_size") = 0;
}

// The fingerprints met so far in one selection: open addressing over the texts
// themselves (each already checked to be 64 characters), sized for all of them
// at once. A node-based set spends most of a 100,000-file selection on
// allocation and cache misses.
class FingerprintSet {
public:
    explicit FingerprintSet(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        slots_.assign(size, nullptr);
    }
    // False when the text was there already.
    bool insert(const char* text) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = std::hash<std::string_view>()(std::string_view(text, 64)) & mask;
        while (slots_[at]) {
            if (std::memcmp(slots_[at], text, 64) == 0) return false;
            at = (at + 1) & mask;
        }
        slots_[at] = text;
        return true;
    }

private:
    std::vector<const char*> slots_;
};

// Text that JSON writes as it stands: printable ASCII without quote or backslash.
bool plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
}

// The compact JSON text of `value`, as json_text writes it, with plain texts
// copied straight in: a plan file is mostly fingerprints, and this keeps the
// write of a 100,000-file plan within a few milliseconds.
void write_compact(std::string& out, const json::value& value);

void write_compact(std::string& out, const json::object& object) {
    out += '{';
    bool first = true;
    for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        write_compact(out, json::value(member.key()));
        out += ':';
        write_compact(out, member.value());
    }
    out += '}';
}

void write_compact(std::string& out, const json::value& value) {
    if (const json::string* text = value.if_string(); text && plain(*text)) {
        out += '"';
        out.append(text->data(), text->size());
        out += '"';
    } else if (const json::array* list = value.if_array()) {
        out += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i) out += ',';
            write_compact(out, (*list)[i]);
        }
        out += ']';
    } else if (const json::object* object = value.if_object()) {
        write_compact(out, *object);
    } else {
        out += json_text(value, JsonStyle::compact);
    }
}

std::string plans_text(const json::object& plans) {
    std::size_t estimate = 2;
    for (const auto& member : plans) {
        estimate += member.key().size() + 256;
        const json::object* plan = member.value().if_object();
        const json::value* groups = plan ? plan->if_contains("groups") : nullptr;
        if (!groups || !groups->is_array()) continue;
        for (const json::value& family : groups->get_array())
            estimate += 3 + fingerprints_in(family) * 67;
    }
    std::string out;
    out.reserve(estimate);
    write_compact(out, plans);
    return out;
}

bool plan_passes(const json::value& value) {
    const json::object* plan = value.if_object();
    if (!plan) return false;
    const json::value* state = plan->if_contains("state");
    if (!state || !state->is_string() ||
        std::find(std::begin(STATES), std::end(STATES), std::string_view(state->get_string())) ==
            std::end(STATES))
        return false;
    const json::value* offset = plan->if_contains("offset");
    const json::value* total = plan->if_contains("total");
    if (!offset || !total) return false;
    const std::optional<std::uint64_t> done = whole_number(*offset);
    const std::optional<std::uint64_t> all = whole_number(*total);
    if (!done || !all || *done > *all) return false;
    const json::value* groups = plan->if_contains("groups");
    if (!groups || !groups->is_array() || groups->get_array().size() != *all) return false;
    for (std::string_view key : {"id", "job", "request_id", "chunk_size"})
        if (!plan->contains(key)) return false;
    return true;
}

// The plan file parsed as it is read, in pieces, with the limits of parse_json:
// a whole-collection plan is megabytes, and keeping its text besides its values
// would double the memory the start has to touch. nullopt when it is not JSON.
// A file that is not a regular one, or larger than any plan store, is refused the
// same way (read_file_pieces throws, and the caller counts it as refused).
std::optional<json::value> parse_plan_file(const std::filesystem::path& path) {
    constexpr std::uint64_t PLAN_READ_LIMIT = 512ull << 20;
    json::parse_options options;
    options.max_depth = 64;
    json::stream_parser parser({}, options);
    boost::system::error_code failure;
    read_file_pieces(path, PLAN_READ_LIMIT, [&](std::string_view piece) {
        if (!failure) parser.write(piece.data(), piece.size(), failure);
    });
    if (failure) return std::nullopt;
    parser.finish(failure);
    if (failure) return std::nullopt;
    return parser.release();
}

// The plans of a parsed file, or nullopt when a loading rule fails.
std::optional<json::object> checked_plans(json::value parsed) {
    json::object* plans = parsed.if_object();
    if (!plans) return std::nullopt;
    for (const auto& member : *plans)
        if (!plan_passes(member.value())) return std::nullopt;
    return std::move(*plans);
}

}  // namespace

std::optional<json::object> collection::read_plans(std::string_view text) {
    json::value parsed;
    try {
        parsed = parse_json(text);  // also refuses a byte-order mark and invalid UTF-8
    } catch (const UserError&) {
        return std::nullopt;
    }
    return checked_plans(std::move(parsed));
}

CollectionPlans::CollectionPlans(const std::filesystem::path& folder)
    : path_(folder / FILE_NAME) {
    std::error_code missing;
    if (!std::filesystem::exists(path_, missing) && !missing) return;
    std::optional<json::object> loaded;
    try {
        std::optional<json::value> parsed = parse_plan_file(path_);
        if (parsed) loaded = checked_plans(std::move(*parsed));
    } catch (const std::exception&) {
        loaded = std::nullopt;  // unreadable: the same as refused
    }
    if (loaded)
        plans_ = std::move(*loaded);
    else
        availability_error_ = std::string(UNAVAILABLE);
}

void CollectionPlans::require_available() const {
    if (availability_error_) throw UserError(*availability_error_);
}

void CollectionPlans::save() {
    require_available();
    unsaved_ = true;
    atomic_replace(path_, plans_text(plans_));
    unsaved_ = false;
}

json::object* CollectionPlans::plan_of(const json::value& owner) {
    const json::string* key = owner.if_string();
    if (!key) return nullptr;  // owners are compared as JSON values: only a text has a plan
    json::value* plan = plans_.if_contains(*key);
    return plan ? plan->if_object() : nullptr;
}

const json::object* CollectionPlans::plan_of(const json::value& owner) const {
    return const_cast<CollectionPlans*>(this)->plan_of(owner);
}

json::value CollectionPlans::summary(const json::value& owner) const {
    const json::object* plan = plan_of(owner);
    return plan ? summary_of(*plan) : json::value(nullptr);
}

json::value CollectionPlans::create(const json::value& owner, json::value selection) {
    require_available();
    const json::string* key = owner.if_string();
    if (!key || key->empty()) throw UserError("Sign in to continue");
    if (const json::object* plan = plan_of(owner)) {
        const json::value& state = plan->at("state");
        if (state == "active" || state == "paused")
            throw UserError("Finish or stop the current collection plan first");
    }
    json::array* families = selection.if_array();
    if (!families || families->empty() || families->size() > MAX_FAMILIES)
        throw UserError("Invalid collection selection");
    // The set of fingerprints seen is sized by the well-formed fingerprints before
    // the first entry that will be refused, never by the lengths the list claims: a
    // selection of 100,000 families of 100 numbers is refused at its first entry
    // without reserving room for ten million fingerprints.
    std::size_t well_formed = 0;
    for (const json::value& family : *families) {
        const json::array* files = family.if_array();
        if (!files || files->empty() || files->size() > MAX_FAMILY_SIZE) break;
        const auto bad = std::find_if_not(files->begin(), files->end(), is_fingerprint);
        well_formed += static_cast<std::size_t>(bad - files->begin());
        if (bad != files->end()) break;
    }
    FingerprintSet seen(well_formed);
    std::size_t count = 0;
    for (const json::value& family : *families) {
        const json::array* files = family.if_array();
        if (!files || files->empty() || files->size() > MAX_FAMILY_SIZE)
            throw UserError("Invalid design family");
        for (const json::value& file : *files) {
            if (!is_fingerprint(file) || !seen.insert(file.get_string().data()))
                throw UserError("Duplicate or invalid file fingerprint");
        }
        count += files->size();
    }
    if (count > MAX_FINGERPRINTS) throw UserError("Collection exceeds the file limit");

    // Built member by member so that the families are moved in, not copied.
    json::object plan;
    plan.reserve(8);
    plan.emplace("id", new_uuid());
    plan.emplace("state", "active");
    plan.emplace("offset", 0);
    plan.emplace("total", static_cast<std::int64_t>(families->size()));
    plan.emplace("groups", json::array());
    plan.at("groups").as_array().swap(*families);  // emplace would copy the families
    plan.emplace("job", nullptr);
    plan.emplace("request_id", nullptr);
    plan.emplace("chunk_size", 0);
    plans_[*key] = std::move(plan);
    save();
    return summary(owner);
}

std::optional<json::object> CollectionPlans::chunk(const json::value& owner,
                                                   const json::value& capacity) {
    json::object* plan = plan_of(owner);
    if (!plan || plan->at("state") != "active") return std::nullopt;
    if (counts_as_set(plan->if_contains("job"))) return json::object{{"job", plan->at("job")}};
    if (!capacity.is_int64() || capacity.get_int64() < 1 || capacity.get_int64() > MAX_CAPACITY)
        throw UserError("Batch capacity is unavailable");
    const std::uint64_t offset = number_of(*plan, "offset");
    const std::uint64_t total = number_of(*plan, "total");
    if (offset >= total) {
        plan->at("state") = "complete";
        save();
        return std::nullopt;
    }
    const json::array& groups = plan->at("groups").get_array();
    if (!chunk_is_open(*plan)) {
        const std::uint64_t most = std::min<std::uint64_t>(capacity.get_int64(), total - offset);
        std::uint64_t taken = 0;
        std::size_t sum = 0;
        while (taken < most) {
            const std::size_t files = fingerprints_in(groups[offset + taken]);
            if (sum + files > MAX_CHUNK_FINGERPRINTS) break;
            sum += files;
            ++taken;
        }
        // Only a loaded plan can hold a family above the chunk limit; it goes
        // alone, so the plan never stands still on an empty chunk.
        if (taken == 0) taken = 1;
        plan->at("chunk_size") = static_cast<std::int64_t>(taken);
        plan->at("request_id") = new_uuid();
        unsaved_ = true;
    }
    // The request id goes out to the account service only once the file holds it:
    // a batch prepared under an id that a restart forgets would block the account.
    if (unsaved_) {
        try {
            save();
        } catch (const std::system_error&) {
            throw UserError(std::string(NOT_SAVED));
        }
    }
    const std::uint64_t size = open_chunk_size(*plan);
    json::array families(groups.begin() + static_cast<std::ptrdiff_t>(offset),
                         groups.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return json::object{{"request_id", plan->at("request_id")}, {"groups", std::move(families)}};
}

void CollectionPlans::attach(const json::value& owner, const json::value& request_id,
                             std::string_view job) {
    json::object* plan = plan_of(owner);
    if (!plan || plan->at("request_id") != request_id)
        throw UserError("Collection request changed");
    const json::value& current = plan->at("job");
    if (!current.is_null() && current != json::value(job)) {
        // The recorded job is canonical; the same job in another accepted form matches.
        const std::optional<std::string> canonical = try_canonical_uuid(job);
        if (!canonical || current != json::value(*canonical))
            throw UserError("Collection request changed");
    }
    plan->at("job") = canonical_uuid(job);
    save();
}

json::value CollectionPlans::advance(const json::value& owner, const std::optional<std::string>& job) {
    json::object* plan = plan_of(owner);
    const json::value given = job ? json::value(*job) : json::value(nullptr);
    if (!plan || plan->at("job") != given || !chunk_is_open(*plan))
        throw UserError("Collection job changed");
    const std::uint64_t offset = number_of(*plan, "offset") + open_chunk_size(*plan);
    plan->at("offset") = static_cast<std::int64_t>(offset);
    close_chunk(*plan);
    if (offset >= number_of(*plan, "total")) plan->at("state") = "complete";
    save();
    return summary(owner);
}

json::value CollectionPlans::pause(const json::value& owner) {
    json::object* plan = plan_of(owner);
    if (plan && plan->at("state") == "active") {
        plan->at("state") = "paused";
        save();
    }
    return summary(owner);
}

json::value CollectionPlans::resume(const json::value& owner) {
    json::object* plan = plan_of(owner);
    if (!plan || plan->at("state") != "paused") throw UserError("No paused collection plan");
    plan->at("state") = "active";
    save();
    return summary(owner);
}

json::value CollectionPlans::stop(const json::value& owner) {
    if (json::object* plan = plan_of(owner)) {
        plan->at("state") = "stopped";
        save();
    }
    return summary(owner);
}

void CollectionPlans::cancelled(const json::value& owner, const json::value& job) {
    json::object* plan = plan_of(owner);
    if (!plan || plan->at("job") != job) return;
    plan->at("state") = "paused";
    close_chunk(*plan);
    save();
}

}  // namespace quiltarium
