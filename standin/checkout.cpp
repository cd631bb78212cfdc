// The stand-in's checkout operations: the checkout configuration, quotes for
// credits and for the application, checkouts that make orders with a payment
// provider transaction id, order status and the labeling notice of an order.
// Orders stay pending until the control surface completes them (as the payment
// provider's webhook would), which adds their credits to the account.
#include <algorithm>

#include "standin/internal.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"

namespace quiltarium::standin::detail {

namespace {

// The pricing version every quote answers with, and the only one stale_pricing lets through; the
// default configuration names it too as pricingVersion.
constexpr std::string_view KNOWN_PRICING = "collection-2026-10";
constexpr std::string_view LABELING_NOTICE =
    "Your application order includes automatic labeling for the designs already in your library.";

// The control surface's view of an order. The status is worked out from `completed`, so an order
// is "pending" until complete_order runs on it.
json::object order_view(const CheckoutOrder& order) {
    return json::object{{"order_id", order.id},
                        {"kind", order.kind},
                        {"status", order.completed ? "completed" : "pending"},
                        {"transaction_id", order.transaction_id},
                        {"environment", order.environment},
                        {"credits", order.credits},
                        {"cents", order.cents},
                        {"customer", order.customer}};
}

// A whole number member of the configuration answer, or `fallback`.
std::int64_t figure(const json::value& config, std::string_view key, std::int64_t fallback) {
    // If the configuration is not an object, lacks the key, or holds something other than a whole
    // number, the fallback is used. For example, {"refillCents": "10"} or 10.5 gives the fallback,
    // here 1000.
    const json::object* object = config.if_object();
    const json::value* value = object ? object->if_contains(key) : nullptr;
    return value && value->is_int64() ? value->as_int64() : fallback;
}

// Quotes and checkouts name the pricing version the page saw; another one than
// the stand-in's means the page's prices are stale.
std::optional<Answer> stale_pricing(const json::object& body) {
    // A body without pricing_version passes. Only a version that is present and is not the exact
    // known string gets the 409.
    const json::value* version = body.if_contains("pricing_version");
    if (version && !(version->is_string() && version->as_string() == KNOWN_PRICING)) {
        return function_error(409, "Prices have changed. Please reload and try again.");
    }
    return std::nullopt;
}

// Checks the choice against the kind, then keeps the quote under a fresh id until a checkout of
// the same account and kind takes it. Application quotes keep credits at 0 and leave "credits" out
// of the answer.
Answer quote(Data& data, const Account& account, const json::object& body, bool application) {
    if (auto stale = stale_pricing(body)) return *stale;
    const json::value* choice = body.if_contains("choice");
    // A missing or non-string choice becomes the empty name, which no branch accepts. The quote
    // still stores the raw value it was given.
    std::string_view name = choice && choice->is_string() ? std::string_view(choice->as_string()) : "";
    CheckoutQuote quote{account.customer, application ? "application" : "credits",
                        choice ? *choice : json::value(nullptr), 0, 0};
    const json::value& config = data.checkout.config;
    if (application) {
        if (name != "application") return function_error(400, "Unknown application choice");
        quote.cents = figure(config, "applicationCents", 3999);
    } else if (name == "refill") {
        quote.credits = figure(config, "refillCredits", 2000);
        quote.cents = figure(config, "refillCents", 1000);
    } else if (name == "initial") {
        const std::int64_t step = figure(config, "initialCreditStep", 1000);
        const json::value* requested = body.if_contains("credits_requested");
        // `step <= 0` is tested before the modulo so that a zero step from a replaced
        // configuration cannot divide by zero. Requests are capped at 100 steps. With step 1000,
        // 3000 passes and 2500 fails.
        if (!requested || !requested->is_int64() || requested->as_int64() <= 0 || step <= 0 ||
            requested->as_int64() % step != 0 || requested->as_int64() > 100 * step) {
            return function_error(400, "Credits come in steps of " + std::to_string(step));
        }
        quote.credits = requested->as_int64();
        // The price is the number of steps times the step price. For example, 3000 credits with
        // step 1000 and 300 cents a step costs 3 * 300 = 900 cents.
        quote.cents = quote.credits / step * figure(config, "initialStepCents", 300);
    } else {
        return function_error(400, "Unknown credit choice");
    }
    std::string id = new_uuid();
    data.checkout.quotes[id] = quote;
    json::object answer{{"quote_id", id}, {"kind", quote.kind}, {"choice", quote.choice}};
    if (!application) answer["credits"] = quote.credits;
    answer["cents"] = quote.cents;
    answer["pricing_version"] = KNOWN_PRICING;
    return json_answer(200, answer);
}

// The environment is checked before the quote is looked up, so a request with a bad environment
// leaves its quote unused.
Answer checkout(Data& data, const Account& account, const json::object& body, bool application) {
    if (auto stale = stale_pricing(body)) return *stale;
    const json::value* environment = body.if_contains("checkout_environment");
    if (!environment || !environment->is_string() ||
        (environment->as_string() != "sandbox" && environment->as_string() != "production")) {
        return function_error(400, "Unknown checkout environment");
    }
    // The transaction id is "txn_" followed by 12 random bytes in lowercase hex. The order starts
    // pending with no credits until the quote or the fallback fills them in.
    CheckoutOrder order{new_uuid(), account.customer, application ? "application" : "credits",
                        "txn_" + hex_lower(random_bytes(12)), *environment, 0, 0, false};
    const json::value* quote_id = body.if_contains("quote_id");
    if (quote_id) {
        auto found = quote_id->is_string() ? data.checkout.quotes.find(std::string(quote_id->as_string()))
                                           : data.checkout.quotes.end();
        // An unknown id, another customer's quote, or a quote of the other kind all answer 404.
        // None of them says which case it was.
        if (found == data.checkout.quotes.end() || found->second.customer != account.customer ||
            found->second.kind != order.kind) {
            return function_error(404, "Quote not found");
        }
        order.credits = found->second.credits;
        order.cents = found->second.cents;
        // The quote is erased as it is taken, so each quote pays for at most one order.
        data.checkout.quotes.erase(found);
    } else if (application) {
        return function_error(400, "An application checkout needs a quote");
    } else {
        // A credits checkout without a quote is priced from the configuration's refill figures,
        // and its fallbacks are used when those are not whole numbers.
        order.credits = figure(data.checkout.config, "refillCredits", 250);
        order.cents = figure(data.checkout.config, "refillCents", 1000);
    }
    data.checkout.orders[order.id] = order;
    // The map sorts orders by id, so this list keeps the order in which they were made for
    // /control/checkout/orders.
    data.checkout.order_ids.push_back(order.id);
    return json_answer(200, json::object{{"order_id", order.id},
                                         {"transaction_id", order.transaction_id},
                                         {"environment", order.environment},
                                         {"credits", order.credits},
                                         {"cents", order.cents}});
}

// Returns null for a missing or non-string id, an unknown order, or an order of another customer.
// The caller answers all of these with the same 404.
CheckoutOrder* own_order(Data& data, const Account& account, const json::object& body) {
    const json::value* id = body.if_contains("order_id");
    if (!id || !id->is_string()) return nullptr;
    auto found = data.checkout.orders.find(std::string(id->as_string()));
    if (found == data.checkout.orders.end() || found->second.customer != account.customer) return nullptr;
    return &found->second;
}

json::value read_control_body(const Incoming& request) {
    // A control request with no body counts as an empty object, so the member lookups that follow
    // find nothing instead of parsing empty text.
    if (request.body.empty()) return json::object{};
    return parse_json(request.body);
}

}  // namespace

void complete_order(Data& data, CheckoutOrder& order) {
    // Completing twice returns here, so the order's credits are added only once.
    if (order.completed) return;
    order.completed = true;
    for (Account& account : data.accounts) {
        // Adds the credits to every account whose customer matches, not just the first one found.
        if (account.customer == order.customer) account.credits += order.credits;
    }
}

json::value default_checkout_config() {
    return json::object{{"ready", true},
                        {"environment", "sandbox"},
                        {"token", "test_standin0checkout"},
                        {"applicationReady", true},
                        {"pricingVersion", KNOWN_PRICING},
                        {"applicationCents", 3999},
                        {"initialCreditStep", 1000},
                        {"initialStepCents", 300},
                        {"refillCredits", 2000},
                        {"refillCents", 1000},
                        {"libraryReady", true}};
}

std::optional<Answer> serve_checkout(Data& data, Account& account, std::string_view operation,
                                     boost::json::object& body) {
    // Any other operation gives nullopt, so the caller can offer it to other handlers.
    static constexpr std::string_view OPERATIONS[] = {
        "checkout/config", "checkout",        "checkout/quote",  "application/quote",
        "application/checkout", "checkout/status", "application/labeling-notice"};
    if (std::find(std::begin(OPERATIONS), std::end(OPERATIONS), operation) == std::end(OPERATIONS)) {
        return std::nullopt;
    }
    // Recorded before any validation, so failing requests appear in /control/checkout/received
    // too.
    data.checkout.received.push_back(
        json::object{{"operation", operation}, {"customer", account.customer}, {"body", body}});

    if (operation == "checkout/config") return json_answer(200, data.checkout.config);
    if (operation == "checkout/quote") return quote(data, account, body, false);
    if (operation == "application/quote") return quote(data, account, body, true);
    if (operation == "checkout") return checkout(data, account, body, false);
    if (operation == "application/checkout") return checkout(data, account, body, true);

    // The two remaining operations both need an order owned by the signed-in account.
    CheckoutOrder* order = own_order(data, account, body);
    if (!order) return function_error(404, "Order not found");
    if (operation == "checkout/status") {
        return json_answer(200, json::object{{"order_id", order->id},
                                             {"kind", order->kind},
                                             {"status", order->completed ? "completed" : "pending"},
                                             {"credits", order->credits},
                                             {"available", account.credits}});
    }
    // application/labeling-notice
    if (order->kind != "application") return function_error(409, "This order has no labeling notice");
    // The notice stays null until the order is completed, and only then gives the text.
    return json_answer(200, json::object{{"order_id", order->id},
                                         {"notice", order->completed ? json::value(LABELING_NOTICE)
                                                                     : json::value(nullptr)}});
}

std::optional<Answer> control_checkout(Data& data, const Incoming& request, std::string_view path) {
    if (!path.starts_with("/control/checkout/")) return std::nullopt;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // Answers 405 as JSON rather than throwing, unlike the bad-body cases below.
    auto wrong_method = [] { return json_answer(405, json::object{{"error", "Method not allowed"}}); };

    if (path == "/control/checkout/config") {
        // POST {"answer": any JSON value}: what checkout/config answers from now on.
        if (post) {
            json::value body = read_control_body(request);
            const json::value* answer = body.is_object() ? body.as_object().if_contains("answer") : nullptr;
            // A body that is not an object, or that lacks "answer", is rejected with a UserError,
            // and the configuration stays as it was.
            if (!answer) throw UserError("checkout config: give the answer as {\"answer\": value}");
            data.checkout.config = *answer;
        } else if (!get) {
            return wrong_method();
        }
        return json_answer(200, json::object{{"answer", data.checkout.config}});
    }
    if (path == "/control/checkout/received") {
        if (!get) return wrong_method();
        return json_answer(200, json::object{{"received", data.checkout.received}});
    }
    if (path == "/control/checkout/orders") {
        if (!get) return wrong_method();
        json::array orders;
        // `at` cannot miss here, because checkout writes each id to both order_ids and orders at
        // the same time.
        for (const std::string& id : data.checkout.order_ids) orders.push_back(order_view(data.checkout.orders.at(id)));
        return json_answer(200, json::object{{"orders", std::move(orders)}});
    }
    if (path == "/control/checkout/complete") {
        // POST {"order_id"}: the payment went through; the order's credits are added.
        if (!post) return wrong_method();
        json::value body = read_control_body(request);
        const json::value* id = body.is_object() ? body.as_object().if_contains("order_id") : nullptr;
        auto found = id && id->is_string() ? data.checkout.orders.find(std::string(id->as_string()))
                                           : data.checkout.orders.end();
        // An unknown or non-string order_id throws a UserError here rather than returning a 404
        // answer.
        if (found == data.checkout.orders.end()) throw UserError("checkout complete: unknown 'order_id'");
        CheckoutOrder& order = found->second;
        // An order that is already completed is shown again as it is, without adding credits a
        // second time.
        complete_order(data, order);
        return json_answer(200, order_view(order));
    }
    // Unknown paths under /control/checkout/ get a 404 here rather than nullopt, so no other
    // control handler is tried for them.
    return json_answer(404, json::object{{"error", "Not found"}});
}

}  // namespace quiltarium::standin::detail
