// The scripted HTTP client at the Bridge's network seam, for unit tests: records
// every request and answers each from the script, with a canned status and body or
// a transport failure.
//
// Answers are taken first from the queue of the request's path (the part of the
// address after "/auth/v1/" or "/functions/v1/quiltarium/", query included), then
// from the standing answer of that path, then from the queue for any path, in
// order. A request nothing is scripted for is answered 599 with
// {"error": "unscripted request"}, so that it fails loudly. A body longer than the
// request's max_answer_bytes ends the exchange with net::AnswerTooLarge, as the
// platform clients do.
//
//   auto script = std::make_shared<Script>();
//   script->queue("state", answer(200, R"({"available": 3})"));
//   Bridge bridge(folder, config, std::make_unique<FakeClient>(script), seams);
//   EXPECT_EQ(script->paths(), std::vector<std::string>{"state"});
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.hpp"

namespace quiltarium::test_support {

// One canned answer: an HTTP status, body and headers, or no answer at all.
struct Canned {
    int status = 200;
    std::string body = "{}";
    std::vector<net::Header> headers{};
    bool transport_failure = false;
};

inline Canned answer(int status, std::string body) { return {status, std::move(body), {}, false}; }
inline Canned no_answer() { return {0, {}, {}, true}; }

struct Script {
    // Guards everything below: the client may be called from a sign-in thread.
    // Tests that touch the members directly do so while no request can be running.
    std::mutex mutex;
    std::deque<Canned> answers;  // for any path, in order
    std::map<std::string, std::deque<Canned>> by_path;
    std::map<std::string, Canned> standing;  // used when the queue of a path is empty
    std::vector<net::ClientRequest> requests;
    // Runs inside post(), before the answer is chosen (outside the lock).
    std::function<void()> during_exchange;

    void queue(const std::string& path, Canned canned);
    void always(const std::string& path, Canned canned);
    std::vector<net::ClientRequest> sent();
    // The path of every request sent, in order.
    std::vector<std::string> paths();
    static std::string path_of(const std::string& url);
};

class FakeClient : public net::HttpClient {
public:
    explicit FakeClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    net::ClientResponse post(const net::ClientRequest& request) override;

private:
    std::shared_ptr<Script> script_;
};

// The value of the first header named exactly `name`, or nullopt.
std::optional<std::string> header(const net::ClientRequest& request, std::string_view name);

}  // namespace quiltarium::test_support
