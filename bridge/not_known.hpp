// The refusal of the account function for something it does not know.
#pragma once

#include <string>

#include "common/errors.hpp"

namespace quiltarium {

// A 404 answer of the account function: what the request names is not known there
// (for instance a label request it no longer holds). The message is the answer's,
// as for any other error answer; Bridge::request throws it.
class NotKnownThere : public UserError {
public:
    explicit NotKnownThere(const std::string& message) : UserError(message) {}
};

}  // namespace quiltarium
