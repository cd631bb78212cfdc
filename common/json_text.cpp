// The JSON text writer. Stored files and API answers must be byte-exact, so this
// writes Boost.JSON values itself: ASCII only (everything else as lower-case \u
// escapes of UTF-16 code units) and doubles in shortest round-trip form with the
// exponent rules of the files already in users' hands ("1.0", "1e+16", "1e-05").
#include "common/common.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace quiltarium
