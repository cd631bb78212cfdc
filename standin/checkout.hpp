// The stand-in's checkout operations: their in-memory state and handlers.
//
// checkout/config answers a settable JSON value (by default a ready sandbox
// configuration with the known pricing table); quotes and orders are kept per
// account; every request of these operations is recorded with the body exactly as
// it arrived, so that tests can prove which members reached the account service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "standin/standin.hpp"

namespace quiltarium::standin::detail {

struct Account;
struct Data;

// The checkout/config answer of a fresh stand-in.
boost::json::value default_checkout_config();

struct CheckoutQuote {
    std::string customer;
    std::string kind;  // "credits" or "application"
    boost::json::value choice;
    std::int64_t credits = 0;
    std::int64_t cents = 0;
};

struct CheckoutOrder {
    std::string id;
    std::string customer;
    std::string kind;  // "credits" or "application"
    std::string transaction_id;
    boost::json::value environment;
    std::int64_t credits = 0;
    std::int64_t cents = 0;
    bool completed = false;
};

struct CheckoutData {
    boost::json::value config = default_checkout_config();
    std::map<std::string, CheckoutQuote> quotes;  // by quote id
    std::map<std::string, CheckoutOrder> orders;  // by order id
    std::vector<std::string> order_ids;           // in the order they were made
    // {"operation", "customer", "body"} per request, in arrival order.
    boost::json::array received;
};

// The payment went through: the order is completed and its credits are added to
// its account, once.
void complete_order(Data& data, CheckoutOrder& order);

// The account function operation `operation` for the signed-in `account`, or
// nullopt when it is not one of these operations.
std::optional<Answer> serve_checkout(Data& data, Account& account, std::string_view operation,
                                 boost::json::object& body);

// A control request under /control/checkout/, or nullopt when `path` is not one.
std::optional<Answer> control_checkout(Data& data, const Incoming& request, std::string_view path);

}  // namespace quiltarium::standin::detail
