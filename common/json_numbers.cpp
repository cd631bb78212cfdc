// Reading numbers exactly. The parser keeps a number as its source text when its
// value would be written back as other text (common.hpp, parse_json); these
// helpers read any number, held either way, as the decimal it stands for, so that
// what the service computes with is the number that was sent.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <optional>
#include <system_error>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

namespace {

// A decimal as sign, significant digits (no leading or trailing zeros) and the
// power of ten of the last digit. Zero has no digits.
struct Decimal {
    bool negative = false;
    std::string digits;
    long long exponent = 0;
    bool operator==(const Decimal&) const = default;
};

Decimal decimal_of(std::string_view text) {
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    long long point = 0;  // digits after the decimal point
    bool fraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            fraction = true;
        } else if (c >= '0' && c <= '9') {
            if (!(d.digits.empty() && c == '0')) d.digits.push_back(c);
            if (fraction) ++point;
        } else {
            break;  // 'e' or 'E'
        }
    }
    long long power = 0;
    if (i < text.size()) {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
        for (; i < text.size(); ++i)
            if (power < 1'000'000'000) power = power * 10 + (text[i] - '0');
        if (minus) power = -power;
    }
    d.exponent = power - point;
    while (!d.digits.empty() && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
    if (d.digits.empty()) d.exponent = 0;
    return d;
}

// The decimal that a number value stands for: its source text when it is held as
// text, else the text json_text writes for it (which is its source text too).
std::optional<Decimal> decimal_value(const json::value& value) {
    char text[48];
    switch (value.kind()) {
    case json::kind::int64:
        return decimal_of(std::string_view(text, static_cast<std::size_t>(
                                                     std::to_chars(text, text + sizeof text, value.get_int64()).ptr - text)));
    case json::kind::uint64:
        return decimal_of(std::string_view(text, static_cast<std::size_t>(
                                                     std::to_chars(text, text + sizeof text, value.get_uint64()).ptr - text)));
    case json::kind::double_: {
        // Only a finite double is ever built by the parser; another one is no number.
        if (!std::isfinite(value.get_double())) return std::nullopt;
        const std::string written = json_text(value);
        return decimal_of(written);
    }
    case json::kind::string:
        if (const std::optional<std::string_view> number = number_text(value)) return decimal_of(*number);
        return std::nullopt;
    default: return std::nullopt;
    }
}

// The sign of |a| - |b| for decimals of one sign.
int compare_magnitudes(const Decimal& a, const Decimal& b) {
    if (a.digits.empty() || b.digits.empty()) return a.digits.empty() ? (b.digits.empty() ? 0 : -1) : 1;
    // The power of ten of the leading digit decides first.
    const long long lead_a = a.exponent + static_cast<long long>(a.digits.size());
    const long long lead_b = b.exponent + static_cast<long long>(b.digits.size());
    if (lead_a != lead_b) return lead_a < lead_b ? -1 : 1;
    const int digits = a.digits.compare(b.digits);  // same leading power: digit by digit
    return digits < 0 ? -1 : (digits > 0 ? 1 : 0);
}

}  // namespace

std::optional<std::string_view> number_text(const json::value& value) {
    const json::string* text = value.if_string();
    if (!text || !text->subview().starts_with(NUMBER_TAG)) return std::nullopt;
    const std::string_view number = text->subview().substr(NUMBER_TAG.size());
    // Only the parser makes these, from a number it read; anything else is text.
    if (number.empty() || number.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
    return number;
}

bool is_json_number(const json::value& value) { return value.is_number() || number_text(value).has_value(); }

std::optional<std::int64_t> exact_int64(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    }
    const std::optional<std::string_view> text = number_text(value);
    if (!text || !is_integer(value)) return std::nullopt;
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return number;
}

std::optional<int> compare_exactly(const json::value& value, std::int64_t other) {
    const std::optional<Decimal> ours = decimal_value(value);
    if (!ours) return std::nullopt;
    char text[24];
    const Decimal theirs =
        decimal_of(std::string_view(text, static_cast<std::size_t>(std::to_chars(text, text + 24, other).ptr - text)));
    // Zero has no sign: -0 equals 0.
    const bool ours_negative = ours->negative && !ours->digits.empty();
    const bool theirs_negative = theirs.negative && !theirs.digits.empty();
    if (ours_negative != theirs_negative) return ours_negative ? -1 : 1;
    const int magnitude = compare_magnitudes(*ours, theirs);
    return ours_negative ? -magnitude : magnitude;
}

}  // namespace quiltarium
