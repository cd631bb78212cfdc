// The owner of the process at the other end of a loopback connection. The service
// exists for one signed-in user: connections from another user's processes are
// closed before their request is read.
#pragma once

#include <cstdint>

namespace quiltarium::net {

// True when the peer belongs to the user this process runs as; false when it
// belongs to another user or cannot be told.
bool peer_is_this_user(std::uintptr_t handle);

}  // namespace quiltarium::net
