// Who is at the other end of a loopback connection, on Windows: the TCP table names
// the process that owns the peer's end of the connection, and that process's token
// names its user.
#include "net/peer.hpp"

#include <cstring>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

namespace quiltarium::net {

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> process_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = ::GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

// The process that owns the peer's end of the IPv4 connection `handle`, or 0.
DWORD peer_process(SOCKET handle, const os::SocketAddress* known_local, const os::SocketAddress* known_peer) {
    sockaddr_in local{}, peer{};
    int local_size = sizeof local, peer_size = sizeof peer;
    if (known_local && known_local->storage.ss_family == AF_INET && known_local->size >= sizeof local)
        std::memcpy(&local, &known_local->storage, sizeof local);
    else if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return 0;
    if (known_peer && known_peer->storage.ss_family == AF_INET && known_peer->size >= sizeof peer)
        std::memcpy(&peer, &known_peer->storage, sizeof peer);
    else if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return 0;
    if (local.sin_family != AF_INET) return 0;
    // The table changes with every connection the machine opens: when it grew
    // between asking its size and reading it, ask again with the new size, so that
    // a busy machine cannot turn a connection of this user away.
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 8 && result == ERROR_INSUFFICIENT_BUFFER && size != 0; ++attempt) {
        size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
        buffer.assign(size, 0);
        result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (result != NO_ERROR)
        return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // The peer's row: its local end is the peer's address, its remote end ours.
        if (row.dwLocalAddr == peer.sin_addr.s_addr &&
            static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == local.sin_addr.s_addr &&
            static_cast<u_short>(row.dwRemotePort) == local.sin_port)
            return row.dwOwningPid;
    }
    return 0;
}

}  // namespace

PeerOwner peer_owner(std::uintptr_t handle, const os::SocketAddress* local, const os::SocketAddress* peer) {
    const DWORD pid = peer_process(static_cast<SOCKET>(handle), local, peer);
    if (pid == 0) return PeerOwner::someone_else;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.get()) return PeerOwner::someone_else;
    const std::vector<unsigned char> theirs = process_user(process.get());
    const std::vector<unsigned char> ours = process_user(::GetCurrentProcess());
    return !theirs.empty() && theirs == ours ? PeerOwner::this_user : PeerOwner::someone_else;
}

}  // namespace quiltarium::net
