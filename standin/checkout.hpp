// The stand-in's checkout operations: their in-memory state and handlers.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "standin/standin.hpp"

namespace quiltarium::standin::detail {

struct Account;
struct Data;

struct CheckoutData {};

// The account function operation `operation` for the signed-in `account`, or
// nullopt when it is not one of these operations.
std::optional<Answer> serve_checkout(Data& data, Account& account, std::string_view operation,
                                 boost::json::object& body);

// A control request under /control/checkout/, or nullopt when `path` is not one.
std::optional<Answer> control_checkout(Data& data, const Incoming& request, std::string_view path);

}  // namespace quiltarium::standin::detail
