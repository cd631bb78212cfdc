// The stand-in's state file: what a restarted stand-in must still know so that a
// demo goes on where it stopped (accounts, devices, labels, label requests, batch
// jobs, orders). Sessions, pairings, codes, scripts and records stay in memory.
//
// Nothing secret is kept in the clear: a password is kept as a salted PBKDF2 hash
// and a device credential as its SHA-256, which is all the stand-in needs to
// check them again.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <boost/json.hpp>

namespace quiltarium::standin::detail {

struct Data;

// {"algorithm": "pbkdf2-sha256", "iterations", "salt", "hash"} of a password.
boost::json::object password_record(std::string_view password);
bool password_record_matches(const boost::json::object& record, std::string_view password);

class StateFile {
public:
    explicit StateFile(std::filesystem::path path);

    // Adds what the file holds to `data` (its accounts replace the seeded accounts
    // of the same address). A missing file adds nothing; a damaged one throws
    // UserError naming the file, so that the stand-in does not start over it.
    void load(Data& data);
    // Writes what `data` holds, replacing the file whole.
    void save(const Data& data);

private:
    std::filesystem::path path_;
    // Password hashes already made, by account address, with the password they
    // were made from: a save does not hash every password again.
    std::map<std::string, std::pair<std::string, boost::json::object>> hashed_;
};

}  // namespace quiltarium::standin::detail
