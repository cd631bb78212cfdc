// The stand-in's batch operations: their in-memory state and handlers.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "standin/standin.hpp"

namespace quiltarium::standin::detail {

struct Account;
struct Data;

struct BatchData {};

// The account function operation `operation` for the signed-in `account`, or
// nullopt when it is not one of these operations.
std::optional<Answer> serve_batch(Data& data, Account& account, std::string_view operation,
                                 boost::json::object& body);

// A control request under /control/batch/, or nullopt when `path` is not one.
std::optional<Answer> control_batch(Data& data, const Incoming& request, std::string_view path);

}  // namespace quiltarium::standin::detail
