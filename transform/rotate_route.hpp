// The body of the loopback API's route POST /rotate, over the rotation of
// transform/transform.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::rotation_service048 {

// The body of POST /rotate: members taken in the order data (strict Base64),
// format, turns, mirrorX (false when absent). Answers {"data": Base64, "sha256":
// lower-case hex} as JSON text, written straight from the rotated file (the
// largest answer, 11 MB, is never built twice); the body's Base64 text is decoded
// in place and freed once the file is rotated. Throws UserError, MissingMember,
// WrongType, or the reader's embroidery::FormatError. Takes the rotation lock
// only, never the bridge lock.
JsonText rotate_route(json::value&& body);

// The design file of a body's "data" member (strict Base64), decoded in that
// text's own storage so that the file never takes a second buffer; valid while
// the body lives. Throws MissingMember, or UserError for a member that is no text
// or no strict Base64.
std::span<const std::uint8_t> design_decoded_in_place(json::value& body);

}  // namespace quiltarium::rotation_service048
