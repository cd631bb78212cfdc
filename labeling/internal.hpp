// Pieces shared by the job store, the estimate and the runs. Private to labeling/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/not_known.hpp"
#include "common/json.hpp"

namespace quiltarium::labeling::detail {

// The owner of the latest account state, fetched now, and the state itself.
struct Account {
    json::value state;
    json::value owner;
};
Account fetch_account(Bridge& bridge);

// A job record of the store after its shape was checked: every member that the
// operations read has the type they expect, so nothing below can throw on a
// hand-edited or damaged file. Throws UserError naming the fault otherwise; the
// record is not changed either way.
json::object& checked_job(json::value& record);

// The group records of a checked job.
json::array& groups_of(json::object& job);

// Present and a non-empty text.
bool has_text(const json::object& object, std::string_view key);
std::string_view text_or_empty(const json::object& object, std::string_view key);
// The JSON number 2 (an integer, or 2.0).
bool is_number_two(const json::value* value);
// Exactly the JSON literal true / false.
bool is_true(const json::value* value);
bool is_false(const json::value* value);

// "0", "1", ...: the member name of a position in `requests`.
inline std::string position_name(std::size_t position) { return std::to_string(position); }

// The stored job id for a text the page sent: its canonical form when it parses as a
// UUID, else the text as it is (which then names no job).
std::string job_id_of(std::string_view given);

// The label result as a JSON object; WrongType when the account service answered
// another JSON value.
const json::object& label_result(const json::value& answer);

// What `delivery_receipt` does, without its write: records the label result in the
// delivery checkpoint of the group at `position` and returns the receipt, if any,
// and whether the result confirmed local delivery (which wants a write at once).
struct Recorded {
    std::optional<json::object> receipt;
    bool confirmed = false;
};
Recorded record_result(json::object& job, std::size_t position, const json::object& result);

// A fingerprint as its 32 bytes.
using Fingerprint = std::array<std::uint8_t, 32>;
// The 32 bytes of a fingerprint text (64 lower-case hex digits); false for any other text.
bool read_fingerprint(std::string_view text, Fingerprint& out);

// The blocked fingerprints of the account state's `label_failures`.
std::vector<std::string> blocked_files(const json::value& state);

}  // namespace quiltarium::labeling::detail
