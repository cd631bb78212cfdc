// Purchases: the checkout configuration derived from the account service and the
// gated purchase routes.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"

namespace quiltarium {

// /checkout/config, /checkout/start, /checkout/quote, /application/quote,
// /application/checkout, /checkout/status, /application/labeling-notice,
// /account/open.
void add_purchase_routes(RouteTable& table);

}  // namespace quiltarium
