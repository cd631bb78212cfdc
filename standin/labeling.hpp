// The stand-in's labeling operations (restore, label, label/status, label/cancel,
// label/ack, backup/free-labels): their in-memory state and handlers.
//
// Each label request follows a plan: a queue of outcomes that its `label` and
// `label/status` answers take one at a time ("waiting", "leased", "dispatched",
// "settling", "capacity", "unsettled", "failed_free", "failed_charged",
// "delivered", "complete", "complete_ack"). Tests queue plans for the next new
// requests, or add outcomes to a known request, through /control/labeling/plan.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "standin/standin.hpp"

namespace quiltarium::standin::detail {

struct Account;
struct Data;

struct LabelRequest {
    std::string request_id;
    std::string key;
    std::string customer;
    std::vector<std::string> files;
    std::string file_name;
    std::deque<boost::json::value> plan;  // outcomes still to answer
    boost::json::value last;              // the outcome answered last (null: none yet)
    bool finished = false;
    bool charged = false;
    bool acknowledgment_required = false;
    bool acknowledged = false;
    bool cancelled = false;
    std::int64_t calls = 0;  // label and label/status answers given
};

struct LabelingData {
    std::map<std::string, LabelRequest> requests;        // by request id
    std::map<std::string, std::string> request_of_key;   // key -> request id
    std::deque<std::vector<boost::json::value>> plans;   // for the next new requests
    std::vector<boost::json::value> default_plan{boost::json::value("complete")};
    std::map<std::string, boost::json::object> labels;   // customer -> {key: saved label}
    std::map<std::string, boost::json::object> aliases;  // customer -> {fingerprint: key}
    std::map<std::string, boost::json::array> backups;   // customer -> designs received
    std::int64_t unauthorized = 0;  // the next this many operations answer 401
};

// The outcomes of a non-empty list, each checked; throws UserError naming the fault.
std::vector<boost::json::value> checked_outcomes(const boost::json::value& list);

// The key under which the account keeps the label of these files (the same files
// give the same key, whether a label request or a batch labeled them).
std::string label_key(std::string_view customer, const std::vector<std::string>& files);

// Makes a label restorable: `restore` hands it back for every one of `files`.
void keep_label(LabelingData& labeling, const std::string& customer, const std::vector<std::string>& files,
                const std::string& key, boost::json::value saved);

// The account function operation `operation` for the signed-in `account`, or
// nullopt when it is not one of these operations.
std::optional<Answer> serve_labeling(Data& data, Account& account, std::string_view operation,
                                 boost::json::object& body);

// A control request under /control/labeling/, or nullopt when `path` is not one.
std::optional<Answer> control_labeling(Data& data, const Incoming& request, std::string_view path);

}  // namespace quiltarium::standin::detail
