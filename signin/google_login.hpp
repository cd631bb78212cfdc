// Google sign-in: one attempt of the Supabase Auth OAuth flow with PKCE, and the
// single-use loopback server that receives the authorization code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.hpp"
#include "signin/signin.hpp"

namespace quiltarium {

class Bridge;

// The template of the callback address: port 0, so the system assigns one.
// (windows.h defines a CALLBACK macro: include this header before any Windows
// header, and use the constant only in files that include none.)
inline constexpr std::string_view CALLBACK = "http://127.0.0.1:0/auth/callback";
// How long an attempt waits for its callback.
inline constexpr std::chrono::seconds GOOGLE_LOGIN_LIFETIME{600};
// How long the callback server waits for a request in one turn.
inline constexpr std::chrono::milliseconds CALLBACK_TURN{500};

// An HTTP server on 127.0.0.1 that handles one request at a time, each turn with
// a wait of its own: the server core of net/ in its one-at-a-time mode. Address
// sharing is refused (no SO_REUSEADDR; on Windows, SO_EXCLUSIVEADDRUSE), and
// connections of other users are closed unread. GET only: any other method gets
// the standard 501 answer.
class CallbackServer {
public:
    // Answers one request (on the thread that runs the turn).
    using Handler = std::function<net::Response(const net::Request&)>;

    // Binds 127.0.0.1 at `port` (0: the system picks) and listens; throws
    // std::system_error when any step fails.
    explicit CallbackServer(Handler handler, std::uint16_t port = 0);

    std::uint16_t port() const;
    // One turn: waits at most `wait` for a connection; when one comes, reads its
    // request, answers it with the handler (or a standard answer) and closes it.
    // Returns whether a connection was taken. While no descriptor is left the turn
    // waits out its time in growing pauses.
    bool handle_one(std::chrono::milliseconds wait);
    // Releases the listening socket; later turns handle nothing.
    void close();

private:
    net::HttpServer server_;
};

// The callback page answered to the browser.
net::Response callback_page(bool success);

// One Google sign-in attempt. Created by `Bridge::login`; its serving thread keeps
// it alive until the attempt finishes or expires.
class GoogleLogin : public std::enable_shared_from_this<GoogleLogin> {
public:
    // Makes the attempt and starts its serving thread. Throws UserError("Another
    // sign-in is open. Finish it or try again shortly.") when the callback server
    // cannot be created.
    static std::shared_ptr<GoogleLogin> start(Bridge& bridge);
    ~GoogleLogin();

    // The authorize address, or nullopt once the verifier is gone (finished).
    std::optional<std::string> url() const;
    // Accepts an authorization code and finishes the sign-in; true on success.
    bool complete(std::string_view code);
    // The serving thread's body.
    void serve();
    // One callback request, on the serving thread.
    net::Response handle(const net::Request& request);

    bool is_finished() const { return finished.load(); }
    std::optional<std::string> error_text() const;
    std::optional<std::string> verifier_text() const;  // for tests
    std::uint16_t port() const { return server.port(); }
    std::chrono::steady_clock::time_point deadline() const { return expires; }

    Bridge& bridge;
    const std::shared_ptr<SigninSeams> seams;
    const std::chrono::steady_clock::time_point expires;
    const std::optional<WindowHandle> window;
    CallbackServer server;
    const std::string callback;

private:
    GoogleLogin(Bridge& bridge, std::shared_ptr<SigninSeams> seams,
                std::optional<WindowHandle> window);
    std::chrono::steady_clock::time_point now() const;
    void set_error(std::string text);

    std::atomic<bool> finished{false};
    std::mutex guard;  // serialises `complete`; taken before the bridge lock, never inside it
    mutable std::mutex fields;  // guards `verifier` and `error` (a leaf lock)
    std::optional<std::string> verifier;
    std::optional<std::string> error;
};

// Picks the desktop window out of the foreground window: kept only when its title
// holds both "Pomeridge" and "Your design families".
std::optional<WindowHandle> desktop_window(const WindowFunctions& window);

}  // namespace quiltarium
