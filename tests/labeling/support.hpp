// Shared pieces of the labeling unit tests: a signed-in Bridge over a temporary
// account folder and the scripted client of the sign-in tests, plus helpers that
// build job records, read the store file and script label results.
#pragma once

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "tests/support/bridge_fixture.hpp"
#include "labeling/labeling.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace quiltarium::testing {

inline json::value js(std::string_view text) { return parse_json(text); }

// A fingerprint: 64 lower-case hex digits made from a short name.
inline std::string fp(std::string_view name) { return sha256_hex(name); }

struct LabelingTest : BridgeTest {
    std::vector<std::chrono::seconds> pauses;

    void SetUp() override {
        signin::session(*bridge).token = prefix() + "held";
        set_state(R"({"customer": "cus_1", "available": 10})");
        labeling::set_sleeper(*bridge, [this](std::chrono::seconds pause) { pauses.push_back(pause); });
    }
    void TearDown() override { labeling::set_sleeper(*bridge, nullptr); }

    // A new Bridge over the same account folder, signed in, with the store loaded:
    // what the next start of the service sees.
    void restart() {
        labeling::set_sleeper(*bridge, nullptr);
        bridge = make_test_bridge(account, script, test.seams);
        signin::session(*bridge).token = prefix() + "held";
        labeling::set_sleeper(*bridge, [this](std::chrono::seconds pause) { pauses.push_back(pause); });
        labeling::open_job_store(*bridge);
    }

    void set_state(const std::string& body) { script->always("state", answer(200, body)); }
    void queue(const std::string& path, const std::string& body, int status = 200) {
        script->queue(path, answer(status, body));
    }
    std::filesystem::path jobs_file() const { return account / "jobs.json"; }
    std::string store_text() const { return read_text(jobs_file()); }

    // Requests sent to one operation, as parsed bodies.
    std::vector<json::value> sent_to(const std::string& path) {
        std::vector<json::value> out;
        for (const net::ClientRequest& request : script->sent())
            if (Script::path_of(request.url) == path) out.push_back(parse_json(request.body));
        return out;
    }
    std::vector<std::string> hosted_paths() {
        std::vector<std::string> out;
        for (const std::string& path : script->paths())
            if (path != "state") out.push_back(path);
        return out;
    }

    // A run of `files.size()` single-file groups, made by the estimate and begin.
    std::string begin_run(const std::vector<std::string>& files) {
        json::array items;
        for (const std::string& f : files) items.emplace_back(f);
        queue("restore", R"({"restored": {}, "aliases": {}})");
        const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", items}}));
        const json::value job = labeling::begin(*bridge, json::object{{"quote", quote.at("quote")}});
        return std::string(job.at("job").as_string());
    }
    json::object& job(const std::string& id) { return labeling::store(*bridge).jobs.at(id).as_object(); }
    json::object& group(const std::string& id, std::size_t at) {
        return job(id).at("groups").as_array().at(at).as_object();
    }
    json::value step_at(const std::string& id, std::int64_t position, json::object extra = {}) {
        json::object body{{"job", id}, {"position", position}, {"image", "data:image/png;base64,AAAA"}};
        for (auto& member : extra) body[member.key()] = member.value();
        return labeling::step(*bridge, body);
    }
};

}  // namespace quiltarium::testing
