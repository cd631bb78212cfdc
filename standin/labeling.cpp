#include "standin/internal.hpp"

namespace quiltarium::standin::detail {

std::optional<Answer> serve_labeling(Data&, Account&, std::string_view, boost::json::object&) {
    return std::nullopt;
}

std::optional<Answer> control_labeling(Data&, const Incoming&, std::string_view) {
    return std::nullopt;
}

}  // namespace quiltarium::standin::detail
