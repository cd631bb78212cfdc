// The loopback API: the page's only door to the service. `LoopbackApi` is the
// request handler (guards, route index, error mapping, the bridge lock);
// `server` builds the Bridge and binds the HTTP server around the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "bridge/routes.hpp"
#include "common/report.hpp"
#include "net/net.hpp"
#include "common/json.hpp"

namespace quiltarium {

// Builds the Bridge from the account folder and the configuration.
using BridgeFactory = std::function<std::unique_ptr<Bridge>(
    const std::filesystem::path& folder, const std::optional<json::object>& config)>;

class LoopbackApi {
public:
    // `html_path` absent: the page route serves the installed page file.
    LoopbackApi(std::uint16_t port, std::shared_ptr<Bridge> bridge,
                std::optional<std::filesystem::path> html_path);

    // Handles one request on the connection's own thread. Never throws: a failure
    // that has no answer closes the connection and is reported on standard error.
    void handle(net::Exchange& exchange);

    Bridge& bridge() { return *bridge_; }
    const std::string& origin() const { return origin_; }

private:
    void handle_get(net::Exchange& exchange);
    void handle_post(net::Exchange& exchange);
    std::string run_post_route(const std::string& path, json::value body);
    bool valid(const net::Request& request) const;  // the host check
    // The bridge lock, or a busy refusal when too many requests already wait for it.
    std::unique_lock<BridgeLock> take_lock();

    std::shared_ptr<Bridge> bridge_;
    std::filesystem::path page_path_;
    std::string host_;    // "127.0.0.1:" + port
    std::string origin_;  // "http://127.0.0.1:" + port
    RouteTable routes_;
    std::atomic<int> lock_waiters_{0};
};

// The bound loopback server, not yet serving.
class LoopbackServer {
public:
    LoopbackServer(std::shared_ptr<LoopbackApi> api, net::ServerOptions options);

    std::uint16_t port() const { return http_->port(); }
    void serve() { http_->serve(); }   // until stop()
    void stop() { http_->stop(); }     // from any thread
    void close() { http_->close(); }   // releases the listening socket
    Bridge& bridge() { return api_->bridge(); }

private:
    std::shared_ptr<LoopbackApi> api_;
    std::unique_ptr<net::HttpServer> http_;
};

// The account state of GET /state as JSON text: the account service's view of the
// account from sign-in, then the owner's job records (labeling, written from the
// store without copying them), the session's members (sign-in) and the owner's
// plan summary (collection). Holds the bridge lock.
JsonText account_state(Bridge& bridge);

// Every route of the loopback API but the page and /health, from every subsystem.
RouteTable loopback_routes();

// The text of a refusal: the message of a UserError, MissingMember or WrongType
// (answered with status 400 and {"error": text}); nullopt for any other failure,
// which ends the request without an answer.
std::optional<std::string> refusal_text(std::exception_ptr failure);

// Opens what the subsystems keep in the account folder, in construction order:
// the stored session, the job store, the collection plan store.
void open_bridge(Bridge& bridge);

// The default factory: the curl client trusting the build's CA setting, then
// open_bridge.
std::unique_ptr<Bridge> make_bridge(const std::filesystem::path& folder,
                                    const std::optional<json::object>& config);

// Builds the Bridge with `bridge_factory` over the account folder `folder`, then
// binds 127.0.0.1:`port`. Throws what the factory throws, and std::system_error
// when the port cannot be bound.
std::unique_ptr<LoopbackServer> server(std::uint16_t port, const std::filesystem::path& folder,
                                       const std::optional<json::object>& config,
                                       const std::optional<std::filesystem::path>& html_path,
                                       const BridgeFactory& bridge_factory = make_bridge);

// The connection limits of the loopback server: enough live connections that a
// crowd of idle clients cannot keep /health waiting.
net::ServerOptions loopback_options(std::uint16_t port);


}  // namespace quiltarium
