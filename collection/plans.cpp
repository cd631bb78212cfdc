// The collection plan store: one plan per owner, loaded once at start and written
// whole after every change. A file that does not pass the loading rules is kept
// as it is for the user to review: the store then holds no plans and refuses every
// write, so nothing can replace or remove that file until the next start.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#if !defined(QUILTARIUM_HEX_SSE2) && (defined(__SSE2__) || defined(_M_X64))
#define QUILTARIUM_HEX_SSE2 1
#endif
#if QUILTARIUM_HEX_SSE2
#include <emmintrin.h>
#endif

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include "collection/collection.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

namespace {

constexpr std::size_t MAX_FAMILIES = 100'000;
constexpr std::size_t MAX_FAMILY_SIZE = 100;
constexpr std::size_t MAX_FINGERPRINTS = 100'000;
constexpr std::size_t MAX_CHUNK_FINGERPRINTS = 15'000;
constexpr std::int64_t MAX_CAPACITY = 5'000;

constexpr std::string_view STATES[] = {"active", "paused", "complete", "stopped"};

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

// Lower-case hex digits and their values; -1 for any other character.
constexpr char HEX[] = "0123456789abcdef";

#if !QUILTARIUM_HEX_SSE2
constexpr std::array<signed char, 256> hex_values() {
    std::array<signed char, 256> values{};
    for (auto& value : values) value = -1;
    for (int i = 0; i < 16; ++i) values[static_cast<unsigned char>(HEX[i])] = static_cast<signed char>(i);
    return values;
}
constexpr std::array<signed char, 256> HEX_VALUES = hex_values();
#endif

#if QUILTARIUM_HEX_SSE2
// 16 lower-case hex digits to 8 bytes; false when one is not such a digit.
inline bool decode16(const char* hex, unsigned char* out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex));
    const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i l = _mm_sub_epi8(c, _mm_set1_epi8('a'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xFFFF) return false;
    const __m128i values = _mm_or_si128(_mm_and_si128(is_digit, d),
                                        _mm_and_si128(is_letter, _mm_add_epi8(l, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a pair: the high digit in its low byte.
    const __m128i high = _mm_and_si128(values, _mm_set1_epi16(0x00FF));
    const __m128i low = _mm_srli_epi16(values, 8);
    const __m128i bytes = _mm_or_si128(_mm_slli_epi16(high, 4), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    return true;
}

// 16 bytes to 32 lower-case hex digits.
inline void encode16(const unsigned char* in, char* out) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
    const __m128i low = _mm_and_si128(b, mask);
    const auto digits = [](__m128i n) {
        // '0' + n, and 'a' - '0' - 10 more for n above 9
        const __m128i above = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), _mm_and_si128(above, _mm_set1_epi8(39)));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(high, low)));
}
#endif

// The 64 lower-case hex digits of a fingerprint, or false when `hex` is not one.
bool decode_fingerprint(std::string_view hex, PlanFamilies::Fingerprint& out) {
    if (hex.size() != 64) return false;
#if QUILTARIUM_HEX_SSE2
    return decode16(hex.data(), out.data()) && decode16(hex.data() + 16, out.data() + 8) &&
           decode16(hex.data() + 32, out.data() + 16) && decode16(hex.data() + 48, out.data() + 24);
#else
    int bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = HEX_VALUES[static_cast<unsigned char>(hex[2 * i])];
        const int low = HEX_VALUES[static_cast<unsigned char>(hex[2 * i + 1])];
        bad |= high | low;  // negative when either is not a digit
        out[i] = static_cast<unsigned char>((high << 4) | (low & 15));
    }
    return bad >= 0;
#endif
}

char* encode_fingerprint(const PlanFamilies::Fingerprint& print, char* out) {
#if QUILTARIUM_HEX_SSE2
    encode16(print.data(), out);
    encode16(print.data() + 16, out + 32);
    return out + 64;
#else
    for (unsigned char byte : print) {
        *out++ = HEX[byte >> 4];
        *out++ = HEX[byte & 15];
    }
    return out;
#endif
}

// Text built at memory speed: room is made without filling it first, and whole
// runs are copied in at once.
class TextOut {
public:
    explicit TextOut(std::size_t capacity)
        : data_(static_cast<char*>(collection_memory::allocate(capacity))), capacity_(capacity) {}
    ~TextOut() { collection_memory::release(data_, capacity_); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    // Room for `n` more characters, to be filled and then claimed with `advance`.
    char* room(std::size_t n) {
        if (size_ + n > capacity_) grow(size_ + n);
        return data_ + size_;
    }
    void advance(char* end) { size_ = static_cast<std::size_t>(end - data_); }
    TextOut& operator+=(char c) {
        *room(1) = c;
        ++size_;
        return *this;
    }
    TextOut& operator+=(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size_ += text.size();
        return *this;
    }
    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max(needed, capacity_ * 2);
        char* data = static_cast<char*>(collection_memory::allocate(capacity));
        std::memcpy(data, data_, size_);
        collection_memory::release(data_, capacity_);
        data_ = data;
        capacity_ = capacity;
    }

    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// The fingerprints met so far in one selection: open addressing over indices of
// the flat list, sized for all of them at once. A node-based set spends most of a
// 100,000-file selection on allocation and cache misses.
class FingerprintSet {
public:
    explicit FingerprintSet(const PlanFamilies::Fingerprints& prints) : prints_(prints) {
        std::size_t size = 16;
        while (size < prints.size() * 2) size *= 2;
        slots_.assign(size, 0);
    }
    // False when an equal fingerprint was there already.
    bool insert(std::size_t index) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash(prints_[index]) & mask;
        while (slots_[at]) {
            if (prints_[slots_[at] - 1] == prints_[index]) return false;
            at = (at + 1) & mask;
        }
        slots_[at] = static_cast<std::uint32_t>(index + 1);
        return true;
    }

private:
    static std::size_t hash(const PlanFamilies::Fingerprint& print) {
        std::uint64_t words[4];
        std::memcpy(words, print.data(), sizeof words);
        // Every byte reaches the low bits, which pick the slot: fingerprints that
        // differ only in a few digits (as made-up ones do) still spread out.
        std::uint64_t h = words[0] ^ (words[1] * 0x9E3779B97F4A7C15ull) ^
                          (words[2] * 0xC2B2AE3D27D4EB4Full) ^ (words[3] * 0x165667B19E3779F9ull);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return static_cast<std::size_t>(h ^ (h >> 33));
    }

    const PlanFamilies::Fingerprints& prints_;
    // index + 1 of the fingerprint held, 0 for none; a selection holds at most
    // 100,000 families of 100.
    std::vector<std::uint32_t> slots_;
};

// Text that JSON writes as it stands: printable ASCII without quote or backslash.
bool plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
}

// The compact JSON text of `value`, as json_text writes it, with plain texts
// copied straight in.
void write_compact(TextOut& out, const json::value& value);

void write_text(TextOut& out, std::string_view text) {
    if (plain(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json_text(json::value(json::string(text)), JsonStyle::compact);
    }
}

void write_compact(TextOut& out, const json::array& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_compact(out, list[i]);
    }
    out += ']';
}

void write_compact(TextOut& out, const json::object& object) {
    out += '{';
    bool first = true;
    for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        write_text(out, member.key());
        out += ':';
        write_compact(out, member.value());
    }
    out += '}';
}

void write_compact(TextOut& out, const json::value& value) {
    if (const json::string* text = value.if_string()) {
        write_text(out, *text);
    } else if (const json::array* list = value.if_array()) {
        write_compact(out, *list);
    } else if (const json::object* object = value.if_object()) {
        write_compact(out, *object);
    } else {
        out += json_text(value, JsonStyle::compact);
    }
}

// The loading rules of one plan record, its families counted apart (nullopt:
// "groups" is missing or not a list).
bool plan_passes(const json::object* plan, std::optional<std::size_t> families) {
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
    if (!families || *families != *all) return false;
    for (std::string_view key : {"id", "job", "request_id", "chunk_size"})
        if (!plan->contains(key)) return false;
    return true;
}

std::optional<std::size_t> families_in(const json::object* plan) {
    const json::value* groups = plan ? plan->if_contains("groups") : nullptr;
    if (!groups || !groups->is_array()) return std::nullopt;
    return groups->get_array().size();
}

constexpr std::uint64_t PLAN_READ_LIMIT = 512ull << 20;

json::parse_options plan_parse_options() {
    json::parse_options options;
    options.max_depth = 64;
    return options;
}

// The plan file parsed as it is read, in pieces, with the limits of parse_json:
// a whole-collection plan is megabytes, and keeping its text besides its values
// would double the memory the start has to touch. nullopt when it is not JSON.
// A file that is not a regular one, or larger than any plan store, is refused the
// same way (read_file_pieces throws, and the caller counts it as refused).
std::optional<json::value> parse_plan_file(const std::filesystem::path& path) {
    json::stream_parser parser({}, plan_parse_options());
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
        if (!plan_passes(member.value().if_object(), families_in(member.value().if_object())))
            return std::nullopt;
    return std::move(*plans);
}

using Plan = CollectionPlans::Plan;

// The plans of the file by the general reader, or nullopt when refused.
std::optional<std::vector<Plan>> read_plans_generally(const std::filesystem::path& path) {
    std::optional<json::value> parsed = parse_plan_file(path);
    if (!parsed) return std::nullopt;
    std::optional<json::object> checked = checked_plans(std::move(*parsed));
    if (!checked) return std::nullopt;
    std::vector<Plan> plans;
    plans.reserve(checked->size());
    for (auto& member : *checked) {
        json::object& record = member.value().as_object();
        json::value& groups = record.at("groups");
        PlanFamilies families = PlanFamilies::from_json(std::move(groups.as_array()));
        groups = nullptr;
        plans.push_back({json::string(member.key()), std::move(record), std::move(families)});
    }
    return plans;
}

// The plan file read in one pass, the way boost's own parser reads it (the same
// parser, options and value building), except that the families of each plan
// are decoded into flat fingerprints as they are read instead of becoming a JSON
// text per file. A file whose families hold anything but lists of fingerprints,
// that names an owner twice or gives a plan two "groups", is left to the general
// reader (`general` set): its rare shapes are not worth a second fast path.
class PlanFileHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    json::value_stack stack;
    // The families of each member of the top object, in order: set when the
    // member is a plan record with a list as "groups".
    std::vector<std::optional<PlanFamilies>> families;
    bool general = false;
    // The most fingerprints the file can hold, by its size.
    std::size_t room = 0;

    PlanFileHandler() { stack.reset(); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) {
        if (level_) return leave(ec);
        if (depth_ == 0) top_object_ = true;
        value_begins();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        --depth_;
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (level_ == 1) {
            level_ = 2;
            return true;
        }
        if (level_) return leave(ec);
        if (depth_ == 2 && groups_next_) {
            groups_next_ = false;
            level_ = 1;
            current_ = PlanFamilies();
            // Room for every fingerprint the rest of the file could hold, made at
            // once: growing by steps would copy and fault in the list again and again.
            current_.reserve(room > read_ ? room - read_ : 0);
            return true;
        }
        value_begins();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        if (level_ == 2) {
            current_.end_family();
            level_ = 1;
            return true;
        }
        if (level_ == 1) {
            level_ = 0;
            read_ += current_.fingerprints().size();
            current_.shrink_if_spare();  // a small plan before others keeps no room
            families.back() = std::move(current_);
            stack.push_null();  // keeps the member's place
            return true;
        }
        --depth_;
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (level_) return leave(ec);
        key_.append(s.data(), s.size());
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (level_) return leave(ec);
        key_.append(s.data(), s.size());
        if (top_object_ && depth_ == 1) {
            families.emplace_back();
            has_groups_ = false;
        } else if (top_object_ && depth_ == 2 && key_ == "groups") {
            if (has_groups_) return leave(ec);
            has_groups_ = true;
            groups_next_ = true;
        }
        key_.clear();
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (level_) {
            if (level_ != 2 || text_.size() + s.size() > 64) return leave(ec);
            text_.append(s.data(), s.size());
            return true;
        }
        if (!in_text_) value_begins();
        in_text_ = true;
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (level_) {
            if (level_ != 2) return leave(ec);
            bool added;
            if (text_.empty()) {
                added = current_.add_fingerprint(std::string_view(s.data(), s.size()));
            } else {
                text_.append(s.data(), s.size());
                added = current_.add_fingerprint(text_);
                text_.clear();
            }
            return added || leave(ec);
        }
        if (!in_text_) value_begins();
        in_text_ = false;
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view, boost::system::error_code& ec) {
        return !level_ || leave(ec);
    }
    bool on_int64(std::int64_t i, json::string_view, boost::system::error_code& ec) {
        if (level_) return leave(ec);
        value_begins();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code& ec) {
        if (level_) return leave(ec);
        value_begins();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, boost::system::error_code& ec) {
        if (level_) return leave(ec);
        value_begins();
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
        if (level_) return leave(ec);
        value_begins();
        stack.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code& ec) {
        if (level_) return leave(ec);
        value_begins();
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    // A value other than the families' list: "groups", if it was the key, is not
    // a list.
    void value_begins() {
        if (depth_ == 2) groups_next_ = false;
    }
    bool leave(boost::system::error_code& ec) {
        general = true;
        ec = json::error::exception;
        return false;
    }

    std::size_t depth_ = 0;    // containers open outside the families
    int level_ = 0;            // 1: in a plan's families, 2: in one family
    bool top_object_ = false;  // the document is an object
    bool has_groups_ = false;  // the current plan record has had its "groups"
    bool groups_next_ = false; // the next value is that of a plan's "groups"
    bool in_text_ = false;     // a text value arrives in parts
    std::size_t read_ = 0;     // fingerprints read so far
    std::string key_;
    std::string text_;
    PlanFamilies current_;
};

// What the one-pass reader found: the plans, refused (nullopt), or a file for
// the general reader.
struct FastRead {
    std::optional<std::vector<Plan>> plans;
    bool general = false;
};

FastRead read_plans_fast(const std::filesystem::path& path) {
    json::basic_parser<PlanFileHandler> parser(plan_parse_options());
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    // Each fingerprint takes 66 bytes at least ("hex" and a comma or bracket).
    if (!unknown && size <= PLAN_READ_LIMIT) parser.handler().room = static_cast<std::size_t>(size / 66);
    boost::system::error_code failure;
    read_file_pieces(path, PLAN_READ_LIMIT, [&](std::string_view piece) {
        if (failure) return;
        const std::size_t n = parser.write_some(true, piece.data(), piece.size(), failure);
        if (!failure && n < piece.size()) failure = json::error::extra_data;
    });
    if (!failure) parser.write_some(false, nullptr, 0, failure);
    PlanFileHandler& handler = parser.handler();
    if (handler.general) return {std::nullopt, true};
    if (failure || !parser.done()) return {};
    json::value parsed = handler.stack.release();
    json::object* top = parsed.if_object();
    if (!top) return {};
    if (top->size() != handler.families.size()) return {std::nullopt, true};  // an owner named twice
    std::vector<Plan> plans;
    plans.reserve(top->size());
    std::size_t index = 0;
    for (auto& member : *top) {
        std::optional<PlanFamilies>& families = handler.families[index++];
        json::object* record = member.value().if_object();
        if (!plan_passes(record, families ? std::optional<std::size_t>(families->size()) : std::nullopt))
            return {};
        plans.push_back({json::string(member.key()), std::move(*record), std::move(*families)});
    }
    return {std::move(plans), false};
}

// What write_families appends: at most this for fingerprints, about this for
// other families (room made in advance; the text grows past it if need be).
std::size_t families_text_size(const PlanFamilies& families) {
    if (!families.general()) {
        // [ ] around the list, [ ] and a comma per family, "hex" and a comma per file
        return 2 + families.family_ends().size() * 3 + families.fingerprints().size() * 67;
    }
    std::size_t size = 2;
    for (std::size_t family = 0; family < families.size(); ++family)
        size += 3 + families.fingerprints_in(family) * 67;
    return size;
}

// The compact JSON text of a plan's families: for fingerprints, straight into
// room made at once (a 100,000-file plan is 6.7 MB of text).
void write_families(TextOut& out, const PlanFamilies& families) {
    if (families.general()) {
        write_compact(out, *families.general());
        return;
    }
    const PlanFamilies::Fingerprints& prints = families.fingerprints();
    const std::vector<std::size_t>& ends = families.family_ends();
    char* at = out.room(families_text_size(families));
    *at++ = '[';
    std::size_t first = 0;
    for (std::size_t family = 0; family < ends.size(); ++family) {
        if (family) *at++ = ',';
        *at++ = '[';
        for (std::size_t i = first; i < ends[family]; ++i) {
            if (i != first) *at++ = ',';
            *at++ = '"';
            at = encode_fingerprint(prints[i], at);
            *at++ = '"';
        }
        *at++ = ']';
        first = ends[family];
    }
    *at++ = ']';
    out.advance(at);
}

}  // namespace

PlanFamilies PlanFamilies::from_json(json::array families) {
    PlanFamilies flat;
    for (const json::value& family : families) {
        const json::array* files = family.if_array();
        bool fingerprints = files != nullptr;
        for (std::size_t i = 0; fingerprints && i < files->size(); ++i) {
            const json::string* text = (*files)[i].if_string();
            fingerprints = text && flat.add_fingerprint(*text);
        }
        if (!fingerprints) {
            PlanFamilies general;
            general.general_ = std::move(families);
            return general;
        }
        flat.end_family();
    }
    return flat;
}

bool PlanFamilies::add_fingerprint(std::string_view hex) {
    Fingerprint print;
    if (!decode_fingerprint(hex, print)) return false;
    prints_.push_back(print);
    return true;
}

std::size_t PlanFamilies::fingerprints_in(std::size_t family) const {
    if (general_) {
        const json::array* list = (*general_)[family].if_array();
        return list ? list->size() : 1;
    }
    return ends_[family] - (family ? ends_[family - 1] : 0);
}

json::array PlanFamilies::slice(std::size_t from, std::size_t to) const {
    if (general_)
        return json::array(general_->begin() + static_cast<std::ptrdiff_t>(from),
                           general_->begin() + static_cast<std::ptrdiff_t>(to));
    json::array out;
    out.reserve(to - from);
    char hex[64];
    for (std::size_t family = from; family < to; ++family) {
        const std::size_t first = family ? ends_[family - 1] : 0;
        json::array files;
        files.reserve(ends_[family] - first);
        for (std::size_t i = first; i < ends_[family]; ++i) {
            encode_fingerprint(prints_[i], hex);
            files.emplace_back(json::string_view(hex, sizeof hex));
        }
        out.emplace_back(std::move(files));
    }
    return out;
}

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
    std::optional<std::vector<Plan>> loaded;
    try {
        FastRead read = read_plans_fast(path_);
        loaded = read.general ? read_plans_generally(path_) : std::move(read.plans);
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
    std::size_t estimate = 2;
    for (const Plan& plan : plans_) estimate += plan.owner.size() + 256 + families_text_size(plan.families);
    TextOut text(estimate);
    text += '{';
    for (const Plan& plan : plans_) {
        if (text.size() > 1) text += ',';
        write_text(text, plan.owner);
        text += ":{";
        bool first = true;
        for (const auto& member : plan.record) {
            if (!first) text += ',';
            first = false;
            write_text(text, member.key());
            text += ':';
            if (member.key() == "groups")
                write_families(text, plan.families);
            else
                write_compact(text, member.value());
        }
        text += '}';
    }
    text += '}';
    atomic_replace(path_, text.view());
    unsaved_ = false;
}

const json::object& CollectionPlans::plans() const {
    view_.clear();
    for (const Plan& plan : plans_) {
        json::object record = plan.record;
        record.at("groups") = plan.families.to_json();
        view_[plan.owner] = std::move(record);
    }
    return view_;
}

CollectionPlans::Plan* CollectionPlans::plan_of(const json::value& owner) {
    const json::string* key = owner.if_string();
    if (!key) return nullptr;  // owners are compared as JSON values: only a text has a plan
    for (Plan& plan : plans_)
        if (plan.owner == *key) return &plan;
    return nullptr;
}

const CollectionPlans::Plan* CollectionPlans::plan_of(const json::value& owner) const {
    return const_cast<CollectionPlans*>(this)->plan_of(owner);
}

json::value CollectionPlans::summary(const json::value& owner) const {
    const Plan* plan = plan_of(owner);
    return plan ? summary_of(plan->record) : json::value(nullptr);
}

json::value CollectionPlans::create(const json::value& owner, json::value selection) {
    require_available();
    const json::string* key = owner.if_string();
    if (!key || key->empty()) throw UserError("Sign in to continue");
    if (const Plan* plan = plan_of(owner)) {
        const json::value& state = plan->record.at("state");
        if (state == "active" || state == "paused")
            throw UserError("Finish or stop the current collection plan first");
    }
    json::array* list = selection.if_array();
    if (!list || list->empty() || list->size() > MAX_FAMILIES)
        throw UserError("Invalid collection selection");
    // Entries are read in order into flat fingerprints up to the first that is
    // refused; a repeat among those read comes before it. So nothing is sized by
    // the lengths the list claims: a selection of 100,000 families of 100 numbers
    // is refused at its first entry without room for ten million fingerprints.
    PlanFamilies families;
    std::string_view refused;
    for (const json::value& family : *list) {
        const json::array* files = family.if_array();
        if (!files || files->empty() || files->size() > MAX_FAMILY_SIZE) {
            refused = "Invalid design family";
            break;
        }
        for (const json::value& file : *files) {
            const json::string* text = file.if_string();
            if (!text || !families.add_fingerprint(*text)) {
                refused = "Duplicate or invalid file fingerprint";
                break;
            }
        }
        if (!refused.empty()) break;
        families.end_family();
    }
    const PlanFamilies::Fingerprints& prints = families.fingerprints();
    FingerprintSet seen(prints);
    for (std::size_t i = 0; i < prints.size(); ++i)
        if (!seen.insert(i)) throw UserError("Duplicate or invalid file fingerprint");
    if (!refused.empty()) throw UserError(std::string(refused));
    if (prints.size() > MAX_FINGERPRINTS) throw UserError("Collection exceeds the file limit");

    json::object record;
    record.reserve(8);
    record.emplace("id", new_uuid());
    record.emplace("state", "active");
    record.emplace("offset", 0);
    record.emplace("total", static_cast<std::int64_t>(families.size()));
    record.emplace("groups", nullptr);
    record.emplace("job", nullptr);
    record.emplace("request_id", nullptr);
    record.emplace("chunk_size", 0);
    if (Plan* plan = plan_of(owner)) {
        plan->record = std::move(record);
        plan->families = std::move(families);
    } else {
        plans_.push_back({*key, std::move(record), std::move(families)});
    }
    save();
    return summary(owner);
}

std::optional<json::object> CollectionPlans::chunk(const json::value& owner,
                                                   const json::value& capacity) {
    Plan* found = plan_of(owner);
    if (!found || found->record.at("state") != "active") return std::nullopt;
    json::object* plan = &found->record;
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
    const PlanFamilies& groups = found->families;
    if (!chunk_is_open(*plan)) {
        const std::uint64_t most = std::min<std::uint64_t>(capacity.get_int64(), total - offset);
        std::uint64_t taken = 0;
        std::size_t sum = 0;
        while (taken < most) {
            const std::size_t files = groups.fingerprints_in(offset + taken);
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
    return json::object{{"request_id", plan->at("request_id")},
                        {"groups", groups.slice(offset, offset + size)}};
}

void CollectionPlans::attach(const json::value& owner, const json::value& request_id,
                             std::string_view job) {
    Plan* found = plan_of(owner);
    json::object* plan = found ? &found->record : nullptr;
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
    Plan* found = plan_of(owner);
    json::object* plan = found ? &found->record : nullptr;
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
    Plan* plan = plan_of(owner);
    if (plan && plan->record.at("state") == "active") {
        plan->record.at("state") = "paused";
        save();
    }
    return summary(owner);
}

json::value CollectionPlans::resume(const json::value& owner) {
    Plan* plan = plan_of(owner);
    if (!plan || plan->record.at("state") != "paused") throw UserError("No paused collection plan");
    plan->record.at("state") = "active";
    save();
    return summary(owner);
}

json::value CollectionPlans::stop(const json::value& owner) {
    if (Plan* plan = plan_of(owner)) {
        plan->record.at("state") = "stopped";
        save();
    }
    return summary(owner);
}

void CollectionPlans::cancelled(const json::value& owner, const json::value& job) {
    Plan* found = plan_of(owner);
    if (!found || found->record.at("job") != job) return;
    found->record.at("state") = "paused";
    close_chunk(found->record);
    save();
}

std::optional<json::object> CollectionPlans::stopped_chunk(const json::value& owner) const {
    const Plan* found = plan_of(owner);
    if (!found || found->record.at("state") != "stopped" || !chunk_is_open(found->record) ||
        counts_as_set(found->record.if_contains("job")))
        return std::nullopt;
    const std::uint64_t offset = number_of(found->record, "offset");
    const std::uint64_t size = open_chunk_size(found->record);
    if (size == 0) return std::nullopt;
    return json::object{{"request_id", found->record.at("request_id")},
                        {"groups", found->families.slice(offset, offset + size)}};
}

}  // namespace quiltarium
