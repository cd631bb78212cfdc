// End-to-end pieces of the labeling tests: the real service process against the
// real stand-in over HTTPS on the build's configured address, a signed-in account,
// and small readers of the loopback answers and the stand-in's records.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include <boost/json/object.hpp>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/standin_suite.hpp"

namespace quiltarium::labeling_e2e {

using namespace test_support;
namespace fs = std::filesystem;

inline const std::string EMAIL = "lena@example.com";
inline const std::string PASSWORD = "stitch and thread";
inline const std::string LABEL_PATH = "/functions/v1/quiltarium/label";
inline const std::string STATUS_PATH = "/functions/v1/quiltarium/label/status";

inline std::string fp(std::string_view name) { return sha256_hex(name); }

// The parsed body of an answer with status 200; fails the test otherwise.
inline json::value ok(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.raw;
    if (answer.status != 200) return json::object{};
    return parse_json(answer.body);
}

inline std::string error_of(const HttpAnswer& answer) {
    if (answer.status != 400) return "status " + std::to_string(answer.status) + ": " + answer.raw;
    return std::string(parse_json(answer.body).at("error").as_string());
}

struct Fixture : StandinSuite {
    void SetUp() override {
        standin().reset();
        standin().seed_account(EMAIL, PASSWORD, "confirmed", 5000);
        installation = std::make_unique<Installation>(tmp.path() / "install", fixture_page(),
                                                      release_config(standin().publishable_key(), standin().url()));
    }

    fs::path data() const { return tmp.path() / "data"; }
    fs::path jobs_file() const { return data() / "account" / "jobs.json"; }

    std::unique_ptr<Service> start() {
        auto service = std::make_unique<Service>(*installation, data());
        EXPECT_TRUE(service->ready());
        return service;
    }
    void sign_in(Service& service) {
        ok(service.post( "/auth/signin",
                     json_text(json::object{{"email", EMAIL}, {"password", PASSWORD}})));
    }
    json::value post(Service& service, std::string_view path, const json::value& body) {
        return ok(service.post(path, json_text(body)));
    }
    void plan(const json::value& outcomes, int times = 1) {
        standin().control_post("/control/labeling/plan", json::object{{"outcomes", outcomes}, {"times", times}});
    }
    void default_plan(const json::value& outcomes) {
        standin().control_post("/control/labeling/default", json::object{{"outcomes", outcomes}});
    }
    // For every label request the stand-in received: its first file -> request ids.
    std::map<std::string, std::set<std::string>> label_ids() {
        std::map<std::string, std::set<std::string>> out;
        for (const auto& record : standin().requests_to(LABEL_PATH)) {
            const json::value body = parse_json(record.body);
            out[std::string(body.at("files").at(0).as_string())].insert(std::string(body.at("request_id").as_string()));
        }
        return out;
    }
    // The one job of the store, read from the file.
    json::value stored_job() {
        const json::value store = parse_json(read_text(jobs_file()));
        EXPECT_EQ(store.as_object().size(), 1u);
        return store.as_object().begin()->value();
    }

    TempDir tmp{"labeling"};
    std::unique_ptr<Installation> installation;
};

}  // namespace quiltarium::labeling_e2e
