// Addresses of the hosted account service derived from the release configuration.
#pragma once

#include <string>

#include <boost/json/object.hpp>

namespace quiltarium {

// `supabaseUrl` without trailing "/" (the Supabase Auth root lies below it).
// Throws MissingMember / WrongType when the member is absent or not text.
std::string supabase_root(const boost::json::object& config);

// supabase_root + "/functions/v1/quiltarium/"; throws
// UserError("The account endpoint must use HTTPS") unless it is HTTPS or plain
// HTTP to 127.0.0.1 with a port.
std::string account_endpoint(const boost::json::object& config);

}  // namespace quiltarium
