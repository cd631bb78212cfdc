// The stand-in's state file (see persistence.hpp): one compact JSON object,
// replaced whole after every change,
//   {"version": 1, "accounts": [...], "devices": [...], "labeling": {...},
//    "batch": {...}, "checkout": {...}}
// in a folder that only its owner can read.
#include <algorithm>

#include <openssl/evp.h>

#include "standin/internal.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace quiltarium::standin::detail {

namespace {

// load rejects any state file whose "version" is not exactly this number, so changing the saved
// layout and bumping it makes older files fail with "unknown version" rather than load partly.
constexpr int VERSION = 1;
// OWASP's figure for PBKDF2-HMAC-SHA256. A demo account is hashed once per
// password, so the cost is paid at its first save only.
constexpr int ITERATIONS = 600'000;
// Each new password record draws this many random salt bytes, so two records for the same password
// differ.
constexpr std::size_t SALT_BYTES = 16;
// The derived key length, equal to the SHA-256 digest size; every record hash written by
// password_record_matches' counterpart is this long.
constexpr std::size_t HASH_BYTES = 32;

// Derives HASH_BYTES raw bytes from the password and salt with PBKDF2-HMAC-SHA256 and returns them
// as a byte string, not text; callers base64-encode it before storing. The sizes are cast to int
// for OpenSSL.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
    std::string out(HASH_BYTES, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                     static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
    // OpenSSL reports success as 1; any other result becomes a runtime_error, which is not a
    // UserError and so is not re-labelled with the file path by load.
    if (ok != 1) throw std::runtime_error("PBKDF2 failed");
    return out;
}

// ---- Reading back -----------------------------------------------------------

[[noreturn]] void damaged(std::string_view what) {
    // Every read-back fault goes through here; load catches the UserError and prefixes the path,
    // so a message reads like "<path>: state file: 'calls' must be a whole number".
    throw UserError("state file: " + std::string(what));
}

// A missing key yields a shared empty object, so an absent section such as "checkout" loads as
// nothing; a present key of the wrong type is a fault. The returned reference to the static lives
// for the whole program.
const json::object& object_at(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value) {
        static const json::object empty;
        return empty;
    }
    if (!value->is_object()) damaged("'" + std::string(key) + "' must be an object");
    return value->get_object();
}

// Same rule as object_at for lists: missing means empty, wrong type is a fault.
const json::array& array_at(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value) {
        static const json::array empty;
        return empty;
    }
    if (!value->is_array()) damaged("'" + std::string(key) + "' must be a list");
    return value->get_array();
}

// Unlike the section readers, a text field is required: missing and non-string both fail.
std::string text_at(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value || !value->is_string()) damaged("'" + std::string(key) + "' must be a text");
    return std::string(value->get_string());
}

// Only a value Boost.JSON holds as int64 passes, so 3.0 in the file is rejected even though it is
// whole.
std::int64_t number_at(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value || !value->is_int64()) damaged("'" + std::string(key) + "' must be a whole number");
    return value->get_int64();
}

// Lenient by design of the code: a missing flag, or one that is not a boolean, reads as false.
bool flag_at(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    return value && value->is_bool() && value->get_bool();
}

// Built on array_at, so a missing list gives an empty vector, while any non-text item fails the
// whole load.
std::vector<std::string> texts_at(const json::object& parent, std::string_view key) {
    std::vector<std::string> out;
    for (const json::value& item : array_at(parent, key)) {
        if (!item.is_string()) damaged("'" + std::string(key) + "' must hold texts");
        out.emplace_back(item.get_string());
    }
    return out;
}

// Generic over any container of std::string; save uses it for vectors and for the sets of uploaded
// and labeled files, whose iteration order decides the list order written.
json::array text_list(const auto& texts) {
    json::array out;
    for (const std::string& text : texts) out.push_back(json::value(text));
    return out;
}

// Reshapes each stored account into the object read_account takes, then attaches the password
// record separately because that view carries no password.
void load_accounts(Data& data, const json::array& accounts) {
    for (const json::value& item : accounts) {
        if (!item.is_object()) damaged("an account must be an object");
        const json::object& stored = item.get_object();
        json::object view{{"email", text_at(stored, "email")},
                          {"id", text_at(stored, "id")},
                          {"customer", text_at(stored, "customer")},
                          {"state", text_at(stored, "state")},
                          {"credits", number_at(stored, "credits")},
                          {"extra", object_at(stored, "extra")}};
        Account account = read_account(view, std::nullopt);
        if (const json::value* record = stored.if_contains("password")) {
            if (!record->is_object()) damaged("'password' must be an object");
            account.password_record = record->get_object();
        }
        // An account whose email is already known, such as one from the defaults or the seed file,
        // is overwritten wholesale by the stored one; others are appended, so the file wins over
        // the seed.
        if (Account* existing = data.find_account(account.email)) *existing = std::move(account);
        else data.accounts.push_back(std::move(account));
    }
}

// Per-customer labels and aliases replace whatever was there for that customer; requests are
// rebuilt field by field and indexed both by request id and by key.
void load_labeling(LabelingData& labeling, const json::object& stored) {
    for (const auto& [customer, labels] : object_at(stored, "labels")) {
        if (!labels.is_object()) damaged("labels must be objects");
        labeling.labels[std::string(customer)] = labels.get_object();
    }
    for (const auto& [customer, aliases] : object_at(stored, "aliases")) {
        if (!aliases.is_object()) damaged("aliases must be objects");
        labeling.aliases[std::string(customer)] = aliases.get_object();
    }
    for (const json::value& item : array_at(stored, "requests")) {
        if (!item.is_object()) damaged("a label request must be an object");
        const json::object& r = item.get_object();
        LabelRequest request;
        request.request_id = text_at(r, "request_id");
        request.key = text_at(r, "key");
        request.customer = text_at(r, "customer");
        request.files = texts_at(r, "files");
        request.file_name = text_at(r, "file_name");
        // The remaining outcomes are pushed in file order, so the next label or label/status
        // answer takes the first stored outcome.
        for (const json::value& outcome : array_at(r, "plan")) request.plan.push_back(outcome);
        // Without "last" the field keeps its default null, which LabelRequest treats as no outcome
        // answered yet.
        if (const json::value* last = r.if_contains("last")) request.last = *last;
        request.finished = flag_at(r, "finished");
        request.charged = flag_at(r, "charged");
        request.acknowledgment_required = flag_at(r, "acknowledgment_required");
        request.acknowledged = flag_at(r, "acknowledged");
        request.cancelled = flag_at(r, "cancelled");
        request.calls = number_at(r, "calls");
        // If two stored requests share a key, the later one in the list owns the key mapping,
        // while both stay in requests.
        labeling.request_of_key[request.key] = request.request_id;
        labeling.requests[request.request_id] = std::move(request);
    }
}

// Jobs are appended without checking for duplicate ids; labeled files are merged into any set
// already held for the customer rather than replacing it.
void load_batch(BatchData& batch, const json::object& stored) {
    for (const json::value& item : array_at(stored, "jobs")) {
        if (!item.is_object()) damaged("a batch job must be an object");
        const json::object& j = item.get_object();
        BatchJob job;
        job.id = text_at(j, "id");
        job.customer = text_at(j, "customer");
        job.request_id = text_at(j, "request_id");
        job.groups = array_at(j, "groups");
        job.files = static_cast<std::size_t>(number_at(j, "files"));
        job.state = text_at(j, "state");
        job.paid = flag_at(j, "paid");
        job.acknowledged = flag_at(j, "acknowledged");
        // uploaded is stored as a list but held as a set, so repeated names collapse to one.
        for (std::string& file : texts_at(j, "uploaded")) job.uploaded.insert(std::move(file));
        job.prepares = number_at(j, "prepares");
        batch.jobs.push_back(std::move(job));
    }
    for (const auto& [customer, files] : object_at(stored, "labeled")) {
        if (!files.is_array()) damaged("labeled files must be lists");
        for (const json::value& file : files.get_array()) {
            if (!file.is_string()) damaged("labeled files must be texts");
            batch.labeled[std::string(customer)].insert(std::string(file.get_string()));
        }
    }
}

// order_ids keeps the order in which ids are first seen; a repeated id replaces the order's
// contents but keeps its first position, and save writes orders back in that same sequence.
void load_checkout(CheckoutData& checkout, const json::object& stored) {
    for (const json::value& item : array_at(stored, "orders")) {
        if (!item.is_object()) damaged("an order must be an object");
        const json::object& o = item.get_object();
        CheckoutOrder order;
        order.id = text_at(o, "id");
        order.customer = text_at(o, "customer");
        order.kind = text_at(o, "kind");
        order.transaction_id = text_at(o, "transaction_id");
        // environment is optional and may be any JSON value; it defaults to null when absent.
        order.environment = o.contains("environment") ? o.at("environment") : json::value(nullptr);
        order.credits = number_at(o, "credits");
        order.cents = number_at(o, "cents");
        order.completed = flag_at(o, "completed");
        if (!checkout.orders.contains(order.id)) checkout.order_ids.push_back(order.id);
        checkout.orders[order.id] = std::move(order);
    }
}

}  // namespace

// ---- Passwords --------------------------------------------------------------

json::object password_record(std::string_view password) {
    // A fresh random salt per call means the same password yields a different record each time;
    // save relies on its cache to avoid rebuilding one needlessly.
    const std::vector<std::uint8_t> salt = random_bytes(SALT_BYTES);
    const std::string salt_text(salt.begin(), salt.end());
    return json::object{{"algorithm", "pbkdf2-sha256"},
                        {"iterations", ITERATIONS},
                        {"salt", base64_encode(salt)},
                        {"hash", base64_encode(pbkdf2(password, salt_text, ITERATIONS))}};
}

// Any malformed record answers false instead of throwing, so a damaged record just fails the
// sign-in. The iterations bound keeps the later cast to int in range and caps the work of one
// check.
bool password_record_matches(const json::object& record, std::string_view password) {
    const json::value* algorithm = record.if_contains("algorithm");
    const json::value* iterations = record.if_contains("iterations");
    const json::value* salt = record.if_contains("salt");
    const json::value* hash = record.if_contains("hash");
    if (!algorithm || !algorithm->is_string() || algorithm->get_string() != "pbkdf2-sha256" ||
        !iterations || !iterations->is_int64() || iterations->get_int64() < 1 ||
        iterations->get_int64() > 10'000'000 || !salt || !salt->is_string() || !hash || !hash->is_string())
        return false;
    std::vector<std::uint8_t> salt_bytes, expected;
    // Strict base64 decoding throws on bad text; that is caught and treated as a mismatch.
    try {
        salt_bytes = base64_decode_strict(salt->get_string());
        expected = base64_decode_strict(hash->get_string());
    } catch (const std::exception&) {
        return false;
    }
    const std::string computed = pbkdf2(password, std::string(salt_bytes.begin(), salt_bytes.end()),
                                        static_cast<int>(iterations->get_int64()));
    // The length check comes first because CRYPTO_memcmp compares computed.size() bytes and must
    // not read past a shorter expected hash; the comparison itself takes the same time wherever
    // the bytes differ.
    return computed.size() == expected.size() &&
           CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
}

// A password held in memory takes precedence; only without one is the stored record consulted, and
// an account with neither never matches.
bool password_matches(const Account& account, std::string_view password) {
    if (account.password) {
        return account.password->size() == password.size() &&
               CRYPTO_memcmp(account.password->data(), password.data(), password.size()) == 0;
    }
    return account.password_record && password_record_matches(*account.password_record, password);
}

// Devices read from the state file have no plain token, so they match through the hex SHA-256 of
// the credential; a device with neither value matches nothing.
bool Device::matches(std::string_view credential) const {
    if (!token.empty()) return token == credential;
    return !token_sha256.empty() && token_sha256 == sha256_hex(credential);
}

// ---- The file ---------------------------------------------------------------

StateFile::StateFile(std::filesystem::path path) : path_(std::move(path)) {}

void StateFile::load(Data& data) {
    std::error_code missing;
    if (!std::filesystem::exists(path_, missing)) return;
    try {
        const json::value stored = parse_json(read_file(path_));
        if (!stored.is_object()) damaged("expected a JSON object");
        const json::object& root = stored.get_object();
        if (number_at(root, "version") != VERSION) damaged("unknown version");
        load_accounts(data, array_at(root, "accounts"));
        for (const json::value& item : array_at(root, "devices")) {
            if (!item.is_object()) damaged("a device must be an object");
            const json::object& d = item.get_object();
            // The token slot is left empty, so only token_sha256 identifies a reloaded device.
            data.devices.push_back(Device{{}, text_at(d, "token_sha256"), text_at(d, "email"), flag_at(d, "revoked")});
        }
        load_labeling(data.labeling, object_at(root, "labeling"));
        load_batch(data.batch, object_at(root, "batch"));
        load_checkout(data.checkout, object_at(root, "checkout"));
    } catch (const UserError& e) {
        throw UserError(path_text(path_) + ": " + e.what());
    }
}

// Rebuilds the entire document from data on every call rather than patching the file.
void StateFile::save(const Data& data) {
    json::array accounts;
    for (const Account& account : data.accounts) {
        json::object stored{{"email", account.email},
                            {"id", account.id},
                            {"customer", account.customer},
                            {"state", account_view(account).at("state")},
                            {"credits", account.credits},
                            {"extra", account.extra}};
        if (account.password) {
            // hashed_ caches, per lowercased email, the last plain password and its record. Saving
            // twice with the same password reuses the first record and its salt, so the costly
            // derivation runs once per password change, not once per save.
            auto& [password, record] = hashed_[lower_ascii(account.email)];
            if (record.empty() || password != *account.password) {
                password = *account.password;
                record = password_record(password);
            }
            stored["password"] = record;
        } else if (account.password_record) {
            stored["password"] = *account.password_record;
        }
        accounts.push_back(std::move(stored));
    }
    json::array devices;
    for (const Device& device : data.devices) {
        // Plain device tokens are never written; the hash is computed here when only the token is
        // held.
        devices.push_back(json::object{{"token_sha256", device.token.empty() ? device.token_sha256 : sha256_hex(device.token)},
                                       {"email", device.email},
                                       {"revoked", device.revoked}});
    }

    json::object labels, aliases;
    for (const auto& [customer, held] : data.labeling.labels) labels[customer] = held;
    for (const auto& [customer, held] : data.labeling.aliases) aliases[customer] = held;
    json::array requests;
    // Requests are written in request-id order, the order of the map, not the order they were
    // made.
    for (const auto& [id, r] : data.labeling.requests) {
        requests.push_back(json::object{{"request_id", r.request_id},
                                        {"key", r.key},
                                        {"customer", r.customer},
                                        {"files", text_list(r.files)},
                                        {"file_name", r.file_name},
                                        {"plan", json::array(r.plan.begin(), r.plan.end())},
                                        {"last", r.last},
                                        {"finished", r.finished},
                                        {"charged", r.charged},
                                        {"acknowledgment_required", r.acknowledgment_required},
                                        {"acknowledged", r.acknowledged},
                                        {"cancelled", r.cancelled},
                                        {"calls", r.calls}});
    }

    json::array jobs;
    for (const BatchJob& job : data.batch.jobs) {
        jobs.push_back(json::object{{"id", job.id},
                                    {"customer", job.customer},
                                    {"request_id", job.request_id},
                                    {"groups", job.groups},
                                    {"files", job.files},
                                    {"state", job.state},
                                    {"paid", job.paid},
                                    {"acknowledged", job.acknowledged},
                                    {"uploaded", text_list(job.uploaded)},
                                    {"prepares", job.prepares}});
    }
    json::object labeled;
    for (const auto& [customer, files] : data.batch.labeled) labeled[customer] = text_list(files);

    json::array orders;
    // at() throws if an id in order_ids has no matching order, so both must be kept in step
    // wherever orders are added.
    for (const std::string& id : data.checkout.order_ids) {
        const CheckoutOrder& o = data.checkout.orders.at(id);
        orders.push_back(json::object{{"id", o.id},
                                      {"customer", o.customer},
                                      {"kind", o.kind},
                                      {"transaction_id", o.transaction_id},
                                      {"environment", o.environment},
                                      {"credits", o.credits},
                                      {"cents", o.cents},
                                      {"completed", o.completed}});
    }

    // The layout mirrors what load reads back, section for section.
    const json::object root{
        {"version", VERSION},
        {"accounts", std::move(accounts)},
        {"devices", std::move(devices)},
        {"labeling", json::object{{"labels", std::move(labels)}, {"aliases", std::move(aliases)}, {"requests", std::move(requests)}}},
        {"batch", json::object{{"jobs", std::move(jobs)}, {"labeled", std::move(labeled)}}},
        {"checkout", json::object{{"orders", std::move(orders)}}}};
    // A bare file name has no parent, so no folder is created and the file lands in the working
    // directory.
    if (path_.has_parent_path()) create_private_folder(path_.parent_path());
    // The whole document is written as compact JSON through atomic_replace in one call.
    atomic_replace(path_, json_text(root, JsonStyle::compact));
}

}  // namespace quiltarium::standin::detail
