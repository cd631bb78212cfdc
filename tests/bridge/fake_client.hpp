// A scripted HTTP client for the Bridge's network seam: records every request and
// answers each with the next canned answer, or a transport failure.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "net/net.hpp"
#include "signin/signin.hpp"

namespace fake {

struct Canned {
    int status = 200;
    std::string body;
    std::vector<quiltarium::net::Header> headers;
    bool transport_failure = false;
};

struct Script {
    std::deque<Canned> answers;
    std::vector<quiltarium::net::ClientRequest> requests;
    // Runs inside post(), before the answer is returned.
    std::function<void()> during_exchange;
};

class Client : public quiltarium::net::HttpClient {
public:
    explicit Client(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    quiltarium::net::ClientResponse post(const quiltarium::net::ClientRequest& request) override {
        script_->requests.push_back(request);
        if (script_->during_exchange) {
            script_->during_exchange();
        }
        if (script_->answers.empty()) {
            throw std::logic_error("unexpected request to " + request.url);
        }
        Canned next = script_->answers.front();
        script_->answers.pop_front();
        if (next.transport_failure) {
            throw quiltarium::net::TransportError("connection refused");
        }
        return {next.status, next.body, next.headers};
    }

private:
    std::shared_ptr<Script> script_;
};

// Sign-in seams that keep every file inside `folder`.
inline std::shared_ptr<quiltarium::SigninSeams> seams(const std::filesystem::path& folder) {
    auto seams = quiltarium::default_seams();
    seams->backend = quiltarium::ProtectionBackend::posix;
    seams->key_folder = folder / "key";
    seams->open_browser = [](const std::string&) {};
    return seams;
}

inline std::optional<std::string> header(const quiltarium::net::ClientRequest& request,
                                         std::string_view name) {
    for (const auto& h : request.headers) {
        if (h.name == name) {
            return h.value;
        }
    }
    return std::nullopt;
}

}  // namespace fake
