// Ids: UUIDs read in any accepted form and written canonically, and new random ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quiltarium {

// Parses a UUID in any accepted form (hyphens optional, braces, urn:uuid: prefix,
// any case) and returns it as 8-4-4-4-12 lower-case hex; throws UserError("Invalid id")
// when it does not parse.
std::string canonical_uuid(std::string_view text);
std::optional<std::string> try_canonical_uuid(std::string_view text);
// A new random version 4 UUID in canonical form.
std::string new_uuid();

}  // namespace quiltarium
