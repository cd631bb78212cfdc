// Account and sign-in: credential protection, the session file, password and Google
// sign-in, the account state, and the platform seams of sign-in (protection backend,
// monotonic clock, browser opener, window functions).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/routes.hpp"
#include "common/browser.hpp"
#include "common/json.hpp"

namespace quiltarium {

class GoogleLogin;  // signin/google_login.hpp
struct SigninSeams;

namespace signin {

// What sign-in keeps in the Bridge: the device credential of the signed-in account
// and what goes with it. Read and changed under the bridge lock.
struct Session {
    explicit Session(Bridge& bridge);

    // The device credential; absent means signed out.
    std::optional<std::string> token;
    // True while the credential lives in memory only because it could not be stored.
    bool session_only = false;
    // The e-mail address of the signed-in account.
    std::optional<std::string> email;
    // `customer` of the latest account state, kept as the JSON value it was.
    std::optional<json::value> owner;
    // The latest Google sign-in attempt.
    std::shared_ptr<GoogleLogin> google_login;
    // The session file: account folder / session.bin.
    std::filesystem::path path;
};

// The session of `bridge` (made signed out on first use).
Session& session(Bridge& bridge);

// The operations of sign-in over the Bridge. Each holds the bridge lock (taking it
// only when the calling thread does not hold it yet), so that it can also be
// called outside the loopback API.

// The account function through the Bridge's client, with the device credential as
// bearer; with `anonymous` without one; with a non-empty `access_token` with that
// instead. Without a device credential where one is needed: "Sign in to continue",
// and nothing is sent. A 401 answer to a call without `access_token` forgets the
// device credential and e-mail address in memory; the session file stays.
json::value call(Bridge& bridge, std::string_view path, const json::value* data = nullptr,
                 bool anonymous = false,
                 const std::optional<std::string>& access_token = std::nullopt);

// The session file: save_session holds the credential in memory first and stores
// it protected (session-only when storing fails); load_session reads it back at
// construction and leaves the Bridge signed out on any failure.
void save_session(Bridge& bridge, const std::string& token,
                  const std::optional<std::string>& email = std::nullopt);
void load_session(Bridge& bridge);

// Password sign-in and device pairing, the password-reset mail, sign-out.
json::value password_login(Bridge& bridge, const json::value& body);
json::value finish_auth(Bridge& bridge, const json::value& result);
json::value recover(Bridge& bridge, const json::value& body);  // POST /auth/recover
json::value logout(Bridge& bridge);                            // POST /logout

// Google sign-in.
json::value login(Bridge& bridge, const json::value& provider);
json::value auth_config(const Bridge& bridge);                 // GET /auth/config

// The account service's view of the account: the answer of its `state` (an object
// with `customer`), or the error of a failed Google sign-in attempt while signed
// out. Stores `customer` as the session's `owner`. Every account-bound operation
// starts with it; the loopback API adds what the subsystems know for GET /state.
json::value hosted_state(Bridge& bridge);
// The members of the account state that sign-in knows, in this order:
// `session_only` and `email` (null when absent); each keeps its place when
// `account` has it already.
void add_session_members(Bridge& bridge, json::object& account);
// POST /backup/free-labels: the account service's answer, after checking that the
// body's `owner` is still the signed-in account.
json::value backup_free_labels(Bridge& bridge, const json::value& body);

}  // namespace signin

// /auth/config, /auth/signin, /auth/recover, /login, /logout, /backup/free-labels.
void add_signin_routes(RouteTable& table);

// The storage failure of `protect`: the protection call failed (or, in the POSIX
// backend, the key could not be made or read, or the data did not authenticate).
// code() carries the platform's error code. Never shown to the page.
class StorageFailure : public std::system_error {
public:
    explicit StorageFailure(int code);
};

inline constexpr std::string_view STORAGE_FAILURE_TEXT =
    "Windows secure credential storage is unavailable for this Windows account";
inline constexpr std::string_view NO_BACKEND_TEXT =
    "Secure desktop sign-in currently requires Windows";

enum class ProtectionBackend {
    dpapi,  // Windows data protection for the current user (Windows builds only)
    posix,  // per-user secret file + machine binding + AES-256-GCM
    none,   // no backend: protect refuses with NO_BACKEND_TEXT
};

// The native handle of a window, as an integer (HWND on Windows).
using WindowHandle = std::uintptr_t;

struct WindowFunctions {
    // The foreground window and its title (at most 255 characters, UTF-8), or
    // nullopt when there is none or the platform has no windows.
    std::function<std::optional<std::pair<WindowHandle, std::string>>()> foreground;
    // Restores the window and brings it to the front; failures are ignored.
    std::function<void(WindowHandle)> restore;
};

// Everything sign-in takes from the platform, so that tests can replace it.
struct SigninSeams {
    ProtectionBackend backend;
    // POSIX backend: folder of the per-user secret (created 0700); empty means
    // <home of the current uid>/.config/quiltarium-credential-key.
    std::filesystem::path key_folder;
    // POSIX backend: the machine identity bound into the key, from the first of
    // these files that has one; with neither, the key is bound to the user alone.
    std::filesystem::path machine_id_path = "/etc/machine-id";
    std::filesystem::path fallback_machine_id_path = "/var/lib/dbus/machine-id";
    // The monotonic clock of the Google sign-in deadline.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Opens an address in the user's default browser (platform_open_browser of
    // common/ unless a test sets another).
    BrowserOpener open_browser;
    WindowFunctions window;
};

// The platform's window functions (platform_posix.cpp: no windows;
// platform_win.cpp: user32).
WindowFunctions platform_window_functions();
// The platform's protection backend: DPAPI on Windows, the POSIX backend elsewhere.
ProtectionBackend platform_backend();

// The platform's seams: DPAPI on Windows, the POSIX backend elsewhere, the steady
// clock, the platform's browser opener and window functions.
std::shared_ptr<SigninSeams> default_seams();
// The seams in force: fills a null pointer with default_seams() first.
SigninSeams& signin_seams(std::shared_ptr<SigninSeams>& seams);
// The seams in force for `bridge`: the ones it was built with, else default_seams().
SigninSeams& signin_seams(Bridge& bridge);
std::shared_ptr<SigninSeams> shared_signin_seams(Bridge& bridge);

// `protect`: with `decrypt` false returns the protected form of `data`, with
// `decrypt` true the unprotected bytes of a protected form. Throws UserError
// (NO_BACKEND_TEXT) when there is no backend, StorageFailure when protection fails.
std::string protect(std::string_view data, bool decrypt, const SigninSeams& seams);

// The backends, each in its own file and built on its own platform only, and the
// platform's dispatch to them (platform_posix.cpp, platform_win.cpp): the result of
// `backend` when this platform has it, nullopt when it has not.
std::string protect_posix(std::string_view data, bool decrypt, const SigninSeams& seams);
std::string protect_win(std::string_view data, bool decrypt);
std::optional<std::string> platform_protect(ProtectionBackend backend, std::string_view data,
                                            bool decrypt, const SigninSeams& seams);

// The plain text inside the session file: {"token": .., "endpoint": .., "email": ..}.
std::string session_text(const std::string& token, const std::string& endpoint,
                         const std::optional<std::string>& email);

// The device-token prefix of this build.
std::string_view device_token_prefix();

}  // namespace quiltarium
