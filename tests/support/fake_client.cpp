/*
 * Answers each post from a shared Script. The request is recorded under the script's mutex, the
 * during_exchange hook runs unlocked, and then, locked again, an answer is picked by the path that
 * path_of cuts from the URL. A path's queue is consumed from the front. Its standing answer is
 * copied, so it serves every later request. The any-path queue is used last. Tests script through
 * queue and always, and read back through sent and paths, which copy the record under the lock.
 */
#include "tests/support/fake_client.hpp"

namespace quiltarium::test_support {

void Script::queue(const std::string& path, Canned canned) {
    std::lock_guard hold(mutex);
    by_path[path].push_back(std::move(canned));
}

void Script::always(const std::string& path, Canned canned) {
    std::lock_guard hold(mutex);
    standing[path] = std::move(canned);
}

std::vector<net::ClientRequest> Script::sent() {
    std::lock_guard hold(mutex);
    return requests;
}

std::vector<std::string> Script::paths() {
    std::vector<std::string> out;
    for (const net::ClientRequest& request : sent()) out.push_back(path_of(request.url));
    return out;
}

std::string Script::path_of(const std::string& url) {
    for (std::string_view root : {"/auth/v1/", "/functions/v1/quiltarium/"}) {
        const std::size_t at = url.find(root);
        if (at != std::string::npos) return url.substr(at + root.size());
    }
    return url;
}

net::ClientResponse FakeClient::post(const net::ClientRequest& request) {
    {
        std::lock_guard hold(script_->mutex);
        script_->requests.push_back(request);
    }
    // The hook runs outside the lock, so it may call queue or sent() without blocking on the
    // non-recursive mutex.
    if (script_->during_exchange) script_->during_exchange();
    Canned canned{599, R"({"error": "unscripted request"})", {}, false};
    {
        std::lock_guard hold(script_->mutex);
        const std::string path = Script::path_of(request.url);
        if (auto queued = script_->by_path.find(path); queued != script_->by_path.end() && !queued->second.empty()) {
            canned = std::move(queued->second.front());
            queued->second.pop_front();
        } else if (auto standing = script_->standing.find(path); standing != script_->standing.end()) {
            canned = standing->second;
        } else if (!script_->answers.empty()) {
            canned = std::move(script_->answers.front());
            script_->answers.pop_front();
        }
    }
    // A scripted transport failure throws before the bound is checked. A max_answer_bytes of 0
    // means no bound at all.
    if (canned.transport_failure) throw net::TransportError("scripted: no answer");
    // The bound on the answer is the client's, as the platform clients keep it.
    if (request.max_answer_bytes != 0 && canned.body.size() > request.max_answer_bytes)
        throw net::AnswerTooLarge("scripted: answer over the bound");
    return {canned.status, canned.body, canned.headers};
}

std::optional<std::string> header(const net::ClientRequest& request, std::string_view name) {
    for (const net::Header& h : request.headers) {
        if (h.name == name) return h.value;
    }
    return std::nullopt;
}

}  // namespace quiltarium::test_support
