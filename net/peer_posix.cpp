// Who is at the other end of a loopback connection, on Linux: the kernel's socket
// diagnostics (netlink sock_diag) look up the peer's own socket by the
// connection's address pair and report the user that owns it.
//
// The netlink sockets are kept between look-ups: opening one, and the address the
// kernel binds it to at its first send, cost more than the look-up itself. A socket
// serves one look-up at a time, and goes back to the kept ones only after a whole
// exchange, its one answer read, so no later look-up can read an earlier answer;
// each request also carries a number of its own that the answer must repeat.
#include "net/peer.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quiltarium::net {

namespace {

// The netlink sockets not in use. Up to `most_kept` stay open; the connection
// threads that look up at the same time are few.
class KeptSockets {
public:
    // A socket for one look-up: a kept one, or a new one (-1 when none can be
    // opened, with errno telling why).
    int take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                const int fd = idle_.back();
                idle_.pop_back();
                return fd;
            }
        }
        return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    }
    // After a whole exchange.
    void give_back(int fd) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < most_kept) {
                idle_.push_back(fd);
                return;
            }
        }
        ::close(fd);
    }

private:
    static constexpr std::size_t most_kept = 4;
    std::mutex mutex_;
    std::vector<int> idle_;
};

// Never destroyed: connection threads may still look up while the process exits.
KeptSockets& kept_sockets() {
    static KeptSockets* sockets = new KeptSockets;
    return *sockets;
}

// One look-up's socket: given back when the exchange was whole, closed otherwise.
class DiagSocket {
public:
    DiagSocket() : fd_(kept_sockets().take()) {}
    ~DiagSocket() {
        if (fd_ < 0) return;
        if (whole_) kept_sockets().give_back(fd_);
        else ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    int get() const { return fd_; }
    void exchange_was_whole() { whole_ = true; }

private:
    int fd_;
    bool whole_ = false;
};

std::atomic<std::uint32_t> next_sequence{1};

// The user id that owns the peer's socket of the connected socket `handle`, or
// nullopt when it cannot be found (the peer already gone). `short_of_resources`
// tells a look-up that could not be made for lack of descriptors or memory.
std::optional<std::uint32_t> peer_user(std::uintptr_t handle, const os::SocketAddress* known_local,
                                       const os::SocketAddress* known_peer, bool& short_of_resources) {
    short_of_resources = false;
    const int fd = static_cast<int>(handle);
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (known_local && known_local->size != 0)
        local = known_local->storage;
    else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return std::nullopt;
    if (known_peer && known_peer->size != 0)
        peer = known_peer->storage;
    else if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return std::nullopt;
    if (local.ss_family != peer.ss_family) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = next_sequence.fetch_add(1, std::memory_order_relaxed);
    message.request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    // The peer's socket: its source is the peer's address, its destination ours.
    if (local.ss_family == AF_INET) {
        const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
        id.idiag_sport = theirs.sin_port;
        id.idiag_dport = ours.sin_port;
        std::memcpy(id.idiag_src, &theirs.sin_addr, sizeof theirs.sin_addr);
        std::memcpy(id.idiag_dst, &ours.sin_addr, sizeof ours.sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in6&>(peer);
        id.idiag_sport = theirs.sin6_port;
        id.idiag_dport = ours.sin6_port;
        std::memcpy(id.idiag_src, &theirs.sin6_addr, sizeof theirs.sin6_addr);
        std::memcpy(id.idiag_dst, &ours.sin6_addr, sizeof ours.sin6_addr);
    } else {
        return std::nullopt;
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    DiagSocket diag;
    if (diag.get() < 0) {
        short_of_resources = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return std::nullopt;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diag.get(), &message, sizeof message, 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        short_of_resources = sent < 0 && (errno == ENOBUFS || errno == ENOMEM);
        return std::nullopt;
    }

    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do {
        got = ::recv(diag.get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    // The kernel answers an exact look-up with one message: the socket found, or an
    // error (no such socket, or no access).
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(reply, static_cast<unsigned>(got)) || reply->nlmsg_seq != message.header.nlmsg_seq)
        return std::nullopt;
    if (static_cast<std::size_t>(got) == NLMSG_ALIGN(reply->nlmsg_len)) diag.exchange_was_whole();
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport)
        return std::nullopt;
    return found->idiag_uid;
}

}  // namespace

PeerOwner peer_owner(std::uintptr_t handle, const os::SocketAddress* local, const os::SocketAddress* peer) {
    // Nothing in this program changes its user: it is read once.
    static const auto this_user = static_cast<std::uint32_t>(::geteuid());
    bool short_of_resources = false;
    const std::optional<std::uint32_t> owner = peer_user(handle, local, peer, short_of_resources);
    if (owner && *owner == this_user) return PeerOwner::this_user;
    return short_of_resources ? PeerOwner::unknown_yet : PeerOwner::someone_else;
}

}  // namespace quiltarium::net
