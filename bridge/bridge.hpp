// The Bridge core: the one object of the account side of the service. It holds the
// account folder, the configuration, the account-function address, the bridge lock
// and the network client, and it keeps for each subsystem that subsystem's own
// state as a part it never looks into. Its two clients of the hosted account
// service, `request` and `auth_request`, carry whatever credential the caller
// gives them: the device credential belongs to sign-in (signin/signin.hpp).
//
// The subsystems (signin/, labeling/, collection/, purchases/) declare their state
// and their operations over a Bridge in their own headers; the loopback API
// (api/server.hpp) builds the Bridge and routes requests to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "net/net.hpp"

namespace quiltarium {

inline constexpr std::string_view VERSION = "supabase-073";

// The bridge lock: re-entrant, and aware of the thread that holds it, so that an
// operation called inside another (or inside the loopback API, which takes the
// lock around every Bridge operation) does not take it again.
class BridgeLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // True when the calling thread holds the lock.
    bool held_here() const { return holder_.load() == std::this_thread::get_id(); }
    // How many times the lock has been taken, re-entries included (for tests).
    std::uint64_t times_taken() const { return taken_.load(); }

private:
    std::recursive_mutex mutex_;
    std::size_t depth_ = 0;  // guarded by mutex_
    std::atomic<std::thread::id> holder_{};
    std::atomic<std::uint64_t> taken_{0};
};

// A 401 answer of the account function: the credential sent was not accepted.
// The message is the answer's, as for any other error answer.
class CredentialRefused : public UserError {
public:
    explicit CredentialRefused(const std::string& message) : UserError(message) {}
};

class Bridge {
public:
    // Construction of the core: creates the account folder, reads the configuration
    // when none (or an empty object) is given, derives `endpoint`. Throws
    // UserError("The account endpoint must use HTTPS"). What the subsystems keep in
    // the account folder is opened by them (see open_bridge in api/server.hpp).
    Bridge(std::filesystem::path folder, std::optional<json::object> config,
           std::unique_ptr<net::HttpClient> client);
    // The same, with the platform seams a subsystem takes from the Bridge (tests
    // hand in their own); they are kept as the part of their type.
    template <class Seams>
    Bridge(std::filesystem::path folder, std::optional<json::object> config,
           std::unique_ptr<net::HttpClient> client, std::shared_ptr<Seams> seams)
        : Bridge(std::move(folder), std::move(config), std::move(client)) {
        if (seams) set_part(std::move(seams));
    }
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // ---- account service client (bridge/client.cpp)
    // POST to endpoint + path with `bearer` as the Authorization credential (none
    // when absent). `data` nullptr means absent; absent or not set sends "{}".
    // Throws CredentialRefused for a 401 answer, UserError for every other failure.
    // Holds the bridge lock for the whole exchange.
    json::value request(std::string_view path, const json::value* data,
                        const std::optional<std::string>& bearer);
    // ---- Supabase Auth client (bridge/client.cpp); reads only `config`.
    json::object auth_request(std::string_view path, const json::value& data,
                              const std::optional<std::string>& access_token = std::nullopt);

    // The bridge lock for one operation: taken here, unless the calling thread
    // holds it already (then the returned lock owns nothing).
    std::unique_lock<BridgeLock> hold();

    // ---- the parts: the state each subsystem keeps in the Bridge, one object of
    // each type. The core never looks into them; each subsystem's header offers the
    // accessor of its own part. Parts are read and changed under the bridge lock.

    // The part of type T, made on first use: T(*this) when T has that constructor,
    // else T().
    template <class T>
    T& part();
    // The part of type T, or null when there is none yet.
    template <class T>
    std::shared_ptr<T> find_part();
    // Puts `value` in place of the part of type T.
    template <class T>
    T& set_part(std::shared_ptr<T> value);

    // ---- fields, in construction order
    std::filesystem::path folder;
    json::object config;
    std::string endpoint;
    BridgeLock lock;  // guards every part and the files of the account folder
    // The network seam.
    std::unique_ptr<net::HttpClient> client;

private:
    std::mutex parts_guard_;  // a leaf lock: guards `parts_` itself, not the parts
    std::map<std::type_index, std::shared_ptr<void>> parts_;
};

template <class T>
std::shared_ptr<T> Bridge::find_part() {
    std::lock_guard hold(parts_guard_);
    auto found = parts_.find(std::type_index(typeid(T)));
    return found == parts_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
}

template <class T>
T& Bridge::set_part(std::shared_ptr<T> value) {
    T& kept = *value;
    std::lock_guard hold(parts_guard_);
    parts_[std::type_index(typeid(T))] = std::move(value);
    return kept;
}

template <class T>
T& Bridge::part() {
    if (std::shared_ptr<T> existing = find_part<T>()) return *existing;
    // Made outside the guard, so that a part's construction may ask for others.
    std::shared_ptr<T> made;
    if constexpr (std::is_constructible_v<T, Bridge&>)
        made = std::make_shared<T>(*this);
    else
        made = std::make_shared<T>();
    std::lock_guard hold(parts_guard_);
    std::shared_ptr<void>& slot = parts_[std::type_index(typeid(T))];
    if (!slot) slot = std::move(made);
    return *static_cast<T*>(slot.get());
}

// The installation root: two levels above the folder of the running executable.
std::filesystem::path installation_root();

}  // namespace quiltarium
