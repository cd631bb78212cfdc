#include "purchases/purchases.hpp"

namespace quiltarium {

void add_purchase_routes(RouteTable&) {}

}  // namespace quiltarium
