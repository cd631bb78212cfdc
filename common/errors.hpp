// The refusals that travel up through the layers to the loopback API, which
// turns each into its answer: the user-facing error, the missing member and the
// wrong JSON type.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quiltarium {

// A refusal meant for the page: its message is shown as it stands (answered 400).
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};

// A required member missing from a JSON object, or an id looked up by key and not
// found. what() is the key in single quotes, which is also the answer text.
class MissingMember : public std::runtime_error {
public:
    explicit MissingMember(std::string key)
        : std::runtime_error("'" + key + "'"), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// A JSON value of a type the reader cannot use; what() describes the mismatch.
class WrongType : public std::runtime_error {
public:
    explicit WrongType(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quiltarium
