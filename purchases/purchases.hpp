// Purchases: the checkout configuration derived from the account service, the
// purchase routes gated on it, and the website's account and redeem pages opened
// in the user's browser.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"
#include "common/json.hpp"

namespace quiltarium {

namespace purchases {

// The one pricing version whose figures this service knows and passes on.
inline constexpr std::string_view PRICING_VERSION = "collection-2026-10";

// Client-token prefixes of the payment provider: the live one for "production",
// the sandbox one for every other environment.
std::string_view live_token_prefix();
inline constexpr std::string_view SANDBOX_TOKEN_PREFIX = "test_";

// The refusals of the gated routes.
inline constexpr std::string_view CREDITS_CLOSED =
    "Credit purchases are being connected. Please check back shortly.";
inline constexpr std::string_view QUOTES_CLOSED = "Purchases are being connected.";
inline constexpr std::string_view APPLICATION_CLOSED = "Application purchases are being connected.";

// The checkout configuration for one `checkout/config` answer of the account
// service: {ready, environment, token, credits, cents, applicationReady} and, with
// the known pricing version and its exact figures, the five pricing members,
// pricingVersion and libraryReady. Figures that differ from the known table close
// every purchase. Throws WrongType when the answer is not a JSON object.
json::object derive_checkout_config(const json::value& hosted);

// Asks the account service's `checkout/config` (device credential) and derives the
// configuration from it. Takes the bridge lock.
json::object checkout_config(Bridge& bridge);

// A gated purchase: fails with the gate's message unless the configuration opens
// it, then forwards the allowed members of `body` (in the listed order) to the
// account service operation and answers its answer unchanged.
json::value start_checkout(Bridge& bridge, const json::value& body);        // POST /checkout/start
json::value credit_quote(Bridge& bridge, const json::value& body);          // POST /checkout/quote
json::value application_quote(Bridge& bridge, const json::value& body);     // POST /application/quote
json::value application_checkout(Bridge& bridge, const json::value& body);  // POST /application/checkout

// The order operations: the body's `order_id` (required) in canonical form is all
// that reaches the account service.
json::value order_status(Bridge& bridge, const json::value& body);     // POST /checkout/status
json::value labeling_notice(Bridge& bridge, const json::value& body);  // POST /application/labeling-notice

// The website address that POST /account/open opens for `body`: the configured
// website without trailing "/", then "/redeem.html" when `redeem` is set, else
// "/?account=1" and "&buy=1" when `buy` is set. Empty when the configuration
// holds no https website address (then nothing is opened).
std::string account_page(const json::object& config, const json::value& body);
// POST /account/open: opens account_page in the default browser through the
// platform seam; answers {"ok": true} whether or not a browser started.
json::value open_account(Bridge& bridge, const json::value& body);

}  // namespace purchases

// /checkout/config, /checkout/start, /checkout/quote, /application/quote,
// /application/checkout, /checkout/status, /application/labeling-notice,
// /account/open.
void add_purchase_routes(RouteTable& table);

}  // namespace quiltarium
