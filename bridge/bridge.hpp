// The Bridge: the one object that holds the account side of the service (release
// configuration, device credential, labeling state, the current Google sign-in
// attempt) and its two clients of the hosted account service. Its operations are
// defined in the folders of their subsystems (bridge/, signin/, ...).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/common.hpp"
#include "net/net.hpp"

namespace quiltarium {

inline constexpr std::string_view VERSION = "supabase-073";

class GoogleLogin;  // signin/google_login.hpp
struct SigninSeams; // signin/signin.hpp: protection backend, clock, browser opener

class Bridge {
public:
    // Construction: creates the account folder, reads the configuration when none
    // (or an empty object) is given, derives `endpoint`, loads the session file and
    // the job store. Throws UserError("The account endpoint must use HTTPS").
    Bridge(std::filesystem::path folder, std::optional<json::object> config,
           std::unique_ptr<net::HttpClient> client,
           std::shared_ptr<SigninSeams> seams = nullptr);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // ---- account service client (bridge/client.cpp)
    // POST to endpoint + path. `data` nullptr means absent.
    json::value call(std::string_view path, const json::value* data = nullptr,
                     bool anonymous = false,
                     const std::optional<std::string>& access_token = std::nullopt);
    // ---- session file (signin/session.cpp)
    void save_session(const std::string& token,
                      const std::optional<std::string>& email = std::nullopt);
    // ---- Supabase Auth client (bridge/client.cpp)
    json::object auth_request(std::string_view path, const json::value& data,
                              const std::optional<std::string>& access_token = std::nullopt);
    // ---- password sign-in (signin/password.cpp)
    json::value password_login(const json::value& body);
    json::value finish_auth(const json::value& result);
    json::value recover(const json::value& body);  // POST /auth/recover
    json::value logout();                          // POST /logout
    // ---- Google sign-in (signin/google_login.cpp)
    json::value login(const json::value& provider);
    json::value auth_config() const;               // GET /auth/config
    // ---- account state (signin/state.cpp)
    json::value state();

    // ---- fields, in construction order
    std::filesystem::path folder;
    json::object config;
    std::string endpoint;
    std::recursive_mutex lock;  // the bridge lock: guards every field below and the files
    std::optional<std::string> token;
    std::map<std::string, json::value> quotes;
    std::map<std::string, json::value> jobs;
    std::optional<std::string> owner;
    bool session_only = false;
    std::optional<std::string> email;
    std::shared_ptr<GoogleLogin> google_login;
    std::filesystem::path session_path;
    std::filesystem::path jobs_path;

    // Not part of the account state: the network seam and the platform seams.
    std::unique_ptr<net::HttpClient> client;
    std::shared_ptr<SigninSeams> seams;

private:
    void load_session();  // signin/session.cpp
};

// Builds the Bridge from the account folder and the configuration.
using BridgeFactory = std::function<std::unique_ptr<Bridge>(
    const std::filesystem::path& folder, const std::optional<json::object>& config)>;

// The default factory: the curl client trusting the build's CA setting.
std::unique_ptr<Bridge> make_bridge(const std::filesystem::path& folder,
                                    const std::optional<json::object>& config);

// The installation root: two levels above the folder of the running executable.
std::filesystem::path installation_root();

}  // namespace quiltarium
