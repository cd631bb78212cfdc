// The Bridge: the one object that holds the account side of the service (release
// configuration, device credential, labeling state, collection plans, the current
// Google sign-in attempt) and its two clients of the hosted account service.
//
// This is the core every subsystem builds on: the fields, the bridge lock, `call`
// and `auth_request`. The subsystems (signin/, labeling/, collection/, purchases/)
// declare their operations over a Bridge in their own headers; the loopback API
// (api/server.hpp) assembles the Bridge and routes requests to them.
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

class GoogleLogin;      // signin/google_login.hpp
struct SigninSeams;     // signin/signin.hpp: protection backend, clock, browser opener
class CollectionPlans;  // collection/: the collection plan store

class Bridge {
public:
    // Construction of the core: creates the account folder, reads the configuration
    // when none (or an empty object) is given, derives `endpoint` and the file
    // paths. Throws UserError("The account endpoint must use HTTPS"). The stored
    // session, the job store and the plan store are opened by the subsystems
    // (see open_bridge in api/server.hpp).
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
    // ---- Supabase Auth client (bridge/client.cpp)
    json::object auth_request(std::string_view path, const json::value& data,
                              const std::optional<std::string>& access_token = std::nullopt);

    // ---- fields, in construction order
    std::filesystem::path folder;
    json::object config;
    std::string endpoint;
    std::recursive_mutex lock;  // the bridge lock: guards every field below and the files
    std::optional<std::string> token;
    std::map<std::string, json::value> quotes;
    // The job store in memory: job id -> job record, in the order the records
    // entered the store (file order, then new jobs appended).
    json::object jobs;
    // `customer` of the latest account state, kept as the JSON value it was.
    std::optional<json::value> owner;
    bool session_only = false;
    std::optional<std::string> email;
    std::shared_ptr<GoogleLogin> google_login;
    std::filesystem::path session_path;
    std::filesystem::path jobs_path;
    std::shared_ptr<CollectionPlans> collection_plans;
    // The collection plan summary of an owner, or null when it has none; set by
    // the collection subsystem when it opens its store.
    std::function<json::value(const json::value& owner)> plan_summary;

    // Not part of the account state: the network seam and the platform seams.
    std::unique_ptr<net::HttpClient> client;
    std::shared_ptr<SigninSeams> seams;
};

// The installation root: two levels above the folder of the running executable.
std::filesystem::path installation_root();

}  // namespace quiltarium
