// The JSON text writer. Stored files and API answers must be byte-exact, so this
// writes Boost.JSON values itself: ASCII only (everything else as lower-case \u
// escapes of UTF-16 code units) and doubles in shortest round-trip form with the
// exponent rules of the files already in users' hands ("1.0", "1e+16", "1e-05").
//
// Everything is appended to one string (grown geometrically, never zero-filled):
// plain characters are found eight at a time and appended as whole runs, numbers
// are written with std::to_chars.
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

namespace quiltarium {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes copied as they are inside a JSON text: printable ASCII but '"' and '\'.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether all eight bytes of `word` are plain. May answer false for a plain word
// (the caller then looks at its bytes one at a time), never true for another.
inline bool all_plain(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;  // a byte below 0x20
    return ((word & highs) | control | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) == 0;
}

// The length of the run of plain characters at the start of [p, end).
inline std::size_t plain_run(const char* p, const char* end) {
    const char* start = p;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (!all_plain(word)) break;
        p += 8;
    }
    while (p < end && is_plain(static_cast<unsigned char>(*p))) ++p;
    return static_cast<std::size_t>(p - start);
}

char* put_u16(char* out, unsigned unit) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = HEX[(unit >> 12) & 0xF];
    out[3] = HEX[(unit >> 8) & 0xF];
    out[4] = HEX[(unit >> 4) & 0xF];
    out[5] = HEX[unit & 0xF];
    return out + 6;
}

// Shortest round-trip digits, then fixed notation for exponents -4..15 and
// scientific notation with a signed two-digit exponent otherwise. Writes at most
// 40 bytes at `out` and returns the end.
char* put_double(char* out, double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    const bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    const auto e = sci.find('e');
    char digits[32];  // at most 17 significant digits
    std::size_t count = 0;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits[count++] = ch;
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (count > 1 && digits[count - 1] == '0') --count;

    if (negative) *out++ = '-';
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            *out++ = '0';
            *out++ = '.';
            out = std::fill_n(out, -exponent - 1, '0');
            out = std::copy_n(digits, count, out);
        } else if (static_cast<int>(count) <= exponent + 1) {
            out = std::copy_n(digits, count, out);
            out = std::fill_n(out, exponent + 1 - static_cast<int>(count), '0');
            *out++ = '.';
            *out++ = '0';
        } else {
            out = std::copy_n(digits, exponent + 1, out);
            *out++ = '.';
            out = std::copy(digits + exponent + 1, digits + count, out);
        }
        return out;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        out = std::copy(digits + 1, digits + count, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 8, magnitude).ptr;
}

}  // namespace

JsonWriter::JsonWriter(JsonStyle style) : JsonWriter(std::string(), style) {}

JsonWriter::JsonWriter(std::string buffer, JsonStyle style)
    : buffer_(std::move(buffer)),
      comma_(style == JsonStyle::spaced ? ", " : ","),
      colon_(style == JsonStyle::spaced ? ": " : ":") {
    buffer_.clear();  // keeps the capacity
}

void JsonWriter::reserve(std::size_t bytes) { buffer_.reserve(bytes); }

void JsonWriter::clear() {
    buffer_.clear();
    first_ = true;
    after_key_ = false;
}

std::string JsonWriter::take() {
    std::string text = std::move(buffer_);
    buffer_ = std::string();
    first_ = true;
    after_key_ = false;
    return text;
}

void JsonWriter::separate() {
    if (after_key_) {
        after_key_ = false;
    } else if (!first_) {
        put(comma_);
    }
    first_ = false;
}

void JsonWriter::begin_object() {
    separate();
    put('{');
    first_ = true;
}

void JsonWriter::end_object() {
    put('}');
    first_ = false;
}

void JsonWriter::begin_array() {
    separate();
    put('[');
    first_ = true;
}

void JsonWriter::end_array() {
    put(']');
    first_ = false;
}

void JsonWriter::key(std::string_view name) {
    separate();
    write_string(name);
    put(colon_);
    after_key_ = true;
}

void JsonWriter::value(const json::value& value) {
    separate();
    write_value(value);
}

void JsonWriter::value(const json::object& object) {
    separate();
    write_object(object);
}

void JsonWriter::value(const json::array& array) {
    separate();
    write_array(array);
}

void JsonWriter::string(std::string_view text) {
    separate();
    write_string(text);
}

void JsonWriter::integer(std::int64_t number) {
    separate();
    char digits[24];
    put(std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, number).ptr - digits)));
}

void JsonWriter::unsigned_integer(std::uint64_t number) {
    separate();
    char digits[24];
    put(std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, number).ptr - digits)));
}

void JsonWriter::put_real(double number) {
    if (!std::isfinite(number)) return put("null");
    char text[48];
    put(std::string_view(text, static_cast<std::size_t>(put_double(text, number) - text)));
}

void JsonWriter::real(double number) {
    separate();
    put_real(number);
}

void JsonWriter::boolean(bool flag) {
    separate();
    put(flag ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::null() {
    separate();
    put("null");
}

void JsonWriter::raw(std::string_view json_text) {
    separate();
    put(json_text);
}

void JsonWriter::write_string(std::string_view s) {
    put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (true) {
        const std::size_t run = plain_run(p, end);
        buffer_.append(p, run);
        p += run;
        if (p == end) break;
        const char c = *p;
        const char* escape = nullptr;
        switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default: break;
        }
        if (escape) {
            buffer_.append(escape, 2);
            ++p;
            continue;
        }
        // Invalid sequences are written as U+FFFD, one for each byte.
        std::size_t at = static_cast<std::size_t>(p - s.data());
        char32_t cp = decode_utf8(s, at).value_or(0xFFFD);
        p = s.data() + at;
        char units[12];
        char* out = units;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out = put_u16(out, 0xD800 + (cp >> 10));
            out = put_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            out = put_u16(out, cp);
        }
        buffer_.append(units, static_cast<std::size_t>(out - units));
    }
    put('"');
}

void JsonWriter::write_value(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null: put("null"); break;
    case json::kind::bool_: put(v.get_bool() ? std::string_view("true") : std::string_view("false")); break;
    case json::kind::int64: {
        char digits[24];
        put(std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, v.get_int64()).ptr - digits)));
        break;
    }
    case json::kind::uint64: {
        char digits[24];
        put(std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, v.get_uint64()).ptr - digits)));
        break;
    }
    case json::kind::double_: put_real(v.get_double()); break;
    case json::kind::string:
        if (const std::optional<std::string_view> number = number_text(v)) {
            put(*number);
        } else {
            write_string(v.get_string());
        }
        break;
    case json::kind::array: write_array(v.get_array()); break;
    case json::kind::object: write_object(v.get_object()); break;
    }
}

void JsonWriter::write_array(const json::array& array) {
    put('[');
    bool first = true;
    for (const json::value& item : array) {
        if (!first) put(comma_);
        first = false;
        write_value(item);
    }
    put(']');
}

void JsonWriter::write_object(const json::object& object) {
    put('{');
    bool first = true;
    for (const auto& member : object) {
        if (!first) put(comma_);
        first = false;
        write_string(member.key());
        put(colon_);
        write_value(member.value());
    }
    put('}');
}

std::string json_text(const json::value& value, JsonStyle style) {
    JsonWriter out(style);
    out.value(value);
    return out.take();
}

struct ParseBudget::State {
    std::size_t limit;
    std::atomic<std::size_t> used{0};
};

namespace {

struct OverBudget {};

// Allocates from the heap and counts against a budget; shared by the values it
// made, so the budget is charged until the last of them is released.
class CountedResource final : public json::memory_resource {
public:
    explicit CountedResource(std::shared_ptr<ParseBudget::State> state) : state_(std::move(state)) {}

private:
    void* do_allocate(std::size_t size, std::size_t alignment) override {
        std::size_t used = state_->used.load();
        do {
            if (size > state_->limit - std::min(used, state_->limit)) throw OverBudget{};
        } while (!state_->used.compare_exchange_weak(used, used + size));
        // malloc and free: Boost.JSON does not always hand back the alignment it
        // asked for, and free needs neither that nor the size (nor clang's sized
        // deallocation, off unless asked). It never asks for more than max_align_t.
        void* p = alignment <= alignof(std::max_align_t) ? std::malloc(size == 0 ? 1 : size) : nullptr;
        if (!p) {
            state_->used -= size;
            throw std::bad_alloc();
        }
        return p;
    }
    void do_deallocate(void* p, std::size_t size, std::size_t) override {
        std::free(p);
        state_->used -= size;
    }
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    std::shared_ptr<ParseBudget::State> state_;
};

}  // namespace

ParseBudget& request_parse_budget() {
    static ParseBudget* budget = new ParseBudget(std::size_t{256} << 20);  // never destroyed: request threads outlive main
    return *budget;
}

ParseBudget::ParseBudget(std::size_t bytes) : state_(std::make_shared<State>()) { state_->limit = bytes; }
std::size_t ParseBudget::used() const { return state_->used.load(); }
std::size_t ParseBudget::limit() const { return state_->limit; }

namespace {

// Builds the value of a JSON text as Boost.JSON's own parser does, except for
// numbers: one that our writer would write back as other text (-0, 1e309, a whole
// number beyond 64 bits, more digits than a double keeps, 1E5, 1.50) is held as
// its source text (number_text), so that it passes on exactly as it came.
class ExactBuilder {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    explicit ExactBuilder(json::storage_ptr stack) : stack_(std::move(stack)) {}
    json::value_stack& stack() { return stack_; }

    using ec = boost::system::error_code;
    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t n, ec&) { return stack_.push_object(n), true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t n, ec&) { return stack_.push_array(n), true; }
    bool on_key_part(std::string_view s, std::size_t, ec&) { return stack_.push_chars(s), true; }
    bool on_key(std::string_view s, std::size_t, ec&) { return stack_.push_key(s), true; }
    bool on_string_part(std::string_view s, std::size_t, ec&) { return stack_.push_chars(s), true; }
    bool on_string(std::string_view s, std::size_t, ec&) { return stack_.push_string(s), true; }
    bool on_number_part(std::string_view s, ec&) { return number_.append(s), true; }
    bool on_int64(std::int64_t i, std::string_view s, ec&) {
        if (!same_text(s, decimal(i).view())) return push_text(s);
        stack_.push_int64(i);
        return number_.clear(), true;
    }
    bool on_uint64(std::uint64_t u, std::string_view s, ec&) {
        if (!same_text(s, decimal(u).view())) return push_text(s);
        stack_.push_uint64(u);
        return number_.clear(), true;
    }
    bool on_double(double d, std::string_view s, ec&) {
        char text[48];
        const std::string_view written =
            std::isfinite(d) ? std::string_view(text, static_cast<std::size_t>(put_double(text, d) - text))
                             : std::string_view("null");
        if (!same_text(s, written)) return push_text(s);
        stack_.push_double(d);
        return number_.clear(), true;
    }
    bool on_bool(bool b, ec&) { return stack_.push_bool(b), true; }
    bool on_null(ec&) { return stack_.push_null(), true; }
    bool on_comment_part(std::string_view, ec&) { return true; }
    bool on_comment(std::string_view, ec&) { return true; }

private:
    // An integer's digits as our writer writes them.
    struct Digits {
        char text[24];
        std::size_t size;
        std::string_view view() const { return {text, size}; }
    };
    template <class Integer>
    static Digits decimal(Integer value) {
        Digits digits;
        digits.size = static_cast<std::size_t>(std::to_chars(digits.text, digits.text + sizeof digits.text, value).ptr -
                                               digits.text);
        return digits;
    }
    // Whether the whole literal (its earlier parts and `last`) is `written`.
    bool same_text(std::string_view last, std::string_view written) const {
        if (number_.empty()) return last == written;
        return number_.size() + last.size() == written.size() && written.starts_with(number_) &&
               written.substr(number_.size()) == last;
    }
    bool push_text(std::string_view last) {
        std::string tagged(NUMBER_TAG);
        tagged += number_;
        tagged += last;
        number_.clear();
        stack_.push_string(tagged);
        return true;
    }

    json::value_stack stack_;
    std::string number_;  // the literal's parts so far, when it came in parts
};

json::value parse_exact(std::string_view text, const json::storage_ptr& storage, std::size_t depth) {
    json::parse_options options;
    // Texts come from outside; a bound on nesting keeps the parser's and every
    // later walk's recursion shallow.
    options.max_depth = depth;
    json::basic_parser<ExactBuilder> parser(options, storage);
    parser.handler().stack().reset(storage);
    boost::system::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) throw UserError("Invalid JSON: " + ec.message() + " at offset " + std::to_string(used));
    return parser.handler().stack().release();
}

json::value parse_counted(std::string_view text, const std::shared_ptr<ParseBudget::State>& shared,
                          std::size_t depth) {
    const json::storage_ptr storage = json::make_shared_resource<CountedResource>(shared);
    try {
        return parse_exact(text, storage, depth);
    } catch (const OverBudget&) {
        throw UserError("Request too large");
    }
}

}  // namespace

json::value parse_json(std::string_view text) { return parse_exact(text, {}, REQUEST_DEPTH); }

json::value parse_json(std::string_view text, ParseBudget& budget) {
    return parse_counted(text, budget.state_, REQUEST_DEPTH);
}

json::value parse_json(std::string_view text, ParseBudget& budget, std::size_t depth) {
    return parse_counted(text, budget.state_, depth);
}

}  // namespace quiltarium
