// The JSON text writer. Stored files and API answers must be byte-exact, so this
// writes Boost.JSON values itself: ASCII only (everything else as lower-case \u
// escapes of UTF-16 code units) and doubles in shortest round-trip form with the
// exponent rules of the files already in users' hands ("1.0", "1e+16", "1e-05").
#include "common/common.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace quiltarium {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // Copy the whole run of plain characters at once.
            std::size_t end = i + 1;
            while (end < s.size()) {
                unsigned char d = static_cast<unsigned char>(s[end]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++end;
            }
            out.append(s, i, end - i);
            i = end;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        // Invalid sequences are written as U+FFFD, one for each byte.
        char32_t cp = decode_utf8(s, i).value_or(0xFFFD);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_u16(out, 0xD800 + (cp >> 10));
            put_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            put_u16(out, cp);
        }
    }
    out += '"';
}

// Shortest round-trip digits, then fixed notation for exponents -4..15 and
// scientific notation with a signed two-digit exponent otherwise.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, end - buf);  // "-d.ddde+XX"
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits += ch;
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (negative) out += '-';
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - digits.size()), '0');
            out += ".0";
        } else {
            out.append(digits, 0, exponent + 1);
            out += '.';
            out.append(digits, exponent + 1);
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

void write_value(std::string& out, const json::value& v, JsonStyle style) {
    const char* comma = style == JsonStyle::spaced ? ", " : ",";
    const char* colon = style == JsonStyle::spaced ? ": " : ":";
    switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: write_double(out, v.get_double()); break;
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v.get_array()) {
            if (!first) out += comma;
            first = false;
            write_value(out, item, style);
        }
        out += ']';
        break;
    }
    case json::kind::object: {
        out += '{';
        bool first = true;
        for (const auto& member : v.get_object()) {
            if (!first) out += comma;
            first = false;
            write_string(out, member.key());
            out += colon;
            write_value(out, member.value(), style);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string json_text(const json::value& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style);
    return out;
}

json::value parse_json(std::string_view text) {
    json::parse_options options;
    // Request bodies come from outside; a bound on nesting keeps the parser's
    // and every later walk's recursion shallow.
    options.max_depth = 64;
    json::parser parser({}, options);
    boost::system::error_code ec;
    std::size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) {
        throw UserError("Invalid JSON: " + ec.message() + " at offset " + std::to_string(used));
    }
    return parser.release();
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
        try {
            return ::operator new(size, std::align_val_t(alignment));
        } catch (...) {
            state_->used -= size;
            throw;
        }
    }
    void do_deallocate(void* p, std::size_t size, std::size_t alignment) override {
        ::operator delete(p, size, std::align_val_t(alignment));
        state_->used -= size;
    }
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    std::shared_ptr<ParseBudget::State> state_;
};

}  // namespace

ParseBudget::ParseBudget(std::size_t bytes) : state_(std::make_shared<State>()) { state_->limit = bytes; }
std::size_t ParseBudget::used() const { return state_->used.load(); }
std::size_t ParseBudget::limit() const { return state_->limit; }

json::value parse_json(std::string_view text, ParseBudget& budget) {
    json::parse_options options;
    options.max_depth = 64;
    const json::storage_ptr storage = json::make_shared_resource<CountedResource>(budget.state_);
    try {
        json::parser parser(storage, options);
        parser.reset(storage);
        boost::system::error_code ec;
        const std::size_t used = parser.write(text.data(), text.size(), ec);
        if (ec) throw UserError("Invalid JSON: " + ec.message() + " at offset " + std::to_string(used));
        return parser.release();
    } catch (const OverBudget&) {
        throw UserError("Request too large");
    }
}

}  // namespace quiltarium
