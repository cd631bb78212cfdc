// The stand-in's batch operations: their in-memory state and handlers.
//
// A batch job is made by batch/prepare (idempotent by request id: the same id
// gives the same job) and moves through "uploading" (batch/upload, batch/seal),
// "checkout" (batch/checkout pays from the account's credits, one credit per
// design family), "ready" (batch/receipt hands out the labels), "imported"
// (batch/import; batch/ack acknowledges it), or "cancelled" (batch/cancel before
// payment). With a batch pace set, a paid job is "labeling" for that long per
// design family before it is "ready"; meanwhile its status tells how many
// families are labeled so far (`labeled`) and for how long it has been labeling
// (`elapsed_seconds`). Tests can move a job to any state through
// /control/batch/job, and set how long a labeling job has been at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "standin/standin.hpp"
#include "common/json.hpp"

namespace quiltarium::standin::detail {

struct Account;
struct Data;

struct BatchJob {
    std::string id;
    std::string customer;
    std::string request_id;
    boost::json::array groups;
    std::size_t files = 0;
    std::string state = "uploading";
    bool paid = false;
    bool acknowledged = false;
    std::set<std::string> uploaded;
    std::int64_t prepares = 1;  // prepare requests answered with this job
    // While "labeling": since when, and how long it takes in all. A job loaded
    // from the state file in that state has neither and is ready at once.
    std::chrono::steady_clock::time_point labeling_since{};
    std::chrono::milliseconds labeling_for{0};
};

struct BatchData {
    std::vector<BatchJob> jobs;  // in the order they were prepared
    // The answer of batch/config; tests replace it through /control/batch/config.
    boost::json::value config = boost::json::object{{"ready", true}, {"wallet", true}, {"maximum", 5000}};
    // Fingerprints whose labels each customer has imported: a chunk of nothing
    // else prepares as empty.
    std::map<std::string, std::set<std::string>> labeled;

    BatchJob* find(std::string_view job);
};

// The account function operation `operation` for the signed-in `account`, or
// nullopt when it is not one of these operations.
std::optional<Answer> serve_batch(Data& data, Account& account, std::string_view operation,
                                 boost::json::object& body);

// A control request under /control/batch/, or nullopt when `path` is not one.
std::optional<Answer> control_batch(Data& data, const Incoming& request, std::string_view path);

}  // namespace quiltarium::standin::detail
