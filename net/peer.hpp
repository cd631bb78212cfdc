// The owner of the process at the other end of a loopback connection. The service
// exists for one signed-in user: connections from another user's processes are
// closed before their request is read.
#pragma once

#include <cstdint>

#include "net/platform.hpp"

namespace quiltarium::net {

enum class PeerOwner {
    this_user,     // the user this process runs as
    someone_else,  // another user, or an owner that cannot be told
    unknown_yet,   // the look-up lacked descriptors or memory: ask again later
};

// Who owns the peer of the connected socket `handle`. `local` and `peer`, when
// given and known, are the addresses of the connection's two ends (as the
// listener's address and accept() tell them); those not given are asked of the
// system.
PeerOwner peer_owner(std::uintptr_t handle, const os::SocketAddress* local = nullptr,
                     const os::SocketAddress* peer = nullptr);

}  // namespace quiltarium::net
