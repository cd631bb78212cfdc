// Reading JSON: parsing text (alone or against a shared memory budget) with its
// numbers carried exactly, exact reading of numbers, and member access with the project's failure kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quiltarium {

namespace json = boost::json;

// The nesting that request bodies may have, and that answers of the account service
// may have: an answer may carry a whole request one level or more down.
inline constexpr std::size_t REQUEST_DEPTH = 64;
inline constexpr std::size_t ANSWER_DEPTH = 128;

// Parses JSON text; a text that does not parse throws UserError with the parser's
// message (for example "JSON: syntax error at offset 12"). Nesting is limited to
// REQUEST_DEPTH so that a hostile body cannot exhaust the stack.
//
// Numbers are carried exactly. A number that json_text would write back as other
// text (-0, 1e309, 2.5e-400, a whole number beyond 64 bits, a decimal with more
// digits than a double keeps, 1E5, 1.50) is held as its source text: a json::string
// that begins with NUMBER_TAG, which no parsed text can hold (a parsed text is valid
// UTF-8, and 0xFF is no UTF-8 byte). json_text writes it back as the number it was.
// Every other number is the int64, uint64 or double that Boost.JSON reads, and is
// written back with its source text too.
json::value parse_json(std::string_view text);

inline constexpr std::string_view NUMBER_TAG = "\xFF#";
// The source text of a number held as text, or nullopt for any other value.
std::optional<std::string_view> number_text(const json::value& value);
// Whether `value` is a JSON text (a string that is not a number held as text).
inline bool is_text(const json::value& value) { return value.is_string() && !number_text(value); }
// Whether `value` is a JSON number: int64, uint64, double or one held as text.
bool is_json_number(const json::value& value);
// The number exactly as an int64, when it is an integer (no fraction, no exponent)
// within that range: "-0" is 0; 12345678901234567890123 and 2.0 are nullopt.
std::optional<std::int64_t> exact_int64(const json::value& value);
// The sign of `value` - `other`, compared exactly (0.1 is above 0.09999999999999999
// and 4.99999999999999999999 below 5); nullopt when `value` is no number.
std::optional<int> compare_exactly(const json::value& value, std::int64_t other);

// Memory shared by the values of every request body parsed against it: what a
// parse takes (its working stack and the values it builds) is counted until the
// values are released. A parse that would go beyond the budget stops and throws
// UserError("Request too large"); other parses go on.
class ParseBudget {
public:
    explicit ParseBudget(std::size_t bytes);
    std::size_t used() const;
    std::size_t limit() const;
    struct State;

private:
    friend json::value parse_json(std::string_view text, ParseBudget& budget);
    friend json::value parse_json(std::string_view text, ParseBudget& budget, std::size_t depth);
    std::shared_ptr<State> state_;
};

// parse_json with the memory counted against `budget`, and a nesting of `depth`
// (REQUEST_DEPTH when not given).
json::value parse_json(std::string_view text, ParseBudget& budget);
json::value parse_json(std::string_view text, ParseBudget& budget, std::size_t depth);

// The budget shared by every request body that a server of this process parses
// (256 MiB): with the servers' own body budget, what requests can make a service
// hold stays under about half a gigabyte whatever arrives.
ParseBudget& request_parse_budget();

// Member access with the project's failure kinds:
// `require` throws MissingMember when absent, WrongType when `object` is no object.
const json::value& require(const json::value& object, std::string_view key);
const json::value& require(const json::object& object, std::string_view key);
const json::value* find(const json::value& object, std::string_view key);  // nullptr when absent
const json::object& as_object(const json::value& value, std::string_view what);  // WrongType
const std::string_view as_text(const json::value& value, std::string_view what);  // WrongType

// "Counts as set": present and none of false, null, 0, "", [], {}.
bool counts_as_set(const json::value* value);
// A JSON number without fraction or exponent, as parsed: int64 or uint64 (never bool).
bool is_integer(const json::value& value);

}  // namespace quiltarium
