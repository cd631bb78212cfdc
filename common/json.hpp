// Reading JSON: parsing text (alone or against a shared memory budget), the
// exact-number check, and member access with the project's failure kinds.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quiltarium {

namespace json = boost::json;

// Parses JSON text; a text that does not parse throws UserError with the parser's
// message (for example "JSON: syntax error at offset 12"). Nesting is limited so
// that a hostile body cannot exhaust the stack.
json::value parse_json(std::string_view text);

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
    std::shared_ptr<State> state_;
};

// parse_json with the memory counted against `budget`.
json::value parse_json(std::string_view text, ParseBudget& budget);

// Throws UserError when a number in the JSON text `text` could not be passed on
// unchanged: a whole number beyond 64 bits, a number out of the double range, or
// a decimal that the nearest double does not give back digit for digit.
void require_exact_numbers(std::string_view text);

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
