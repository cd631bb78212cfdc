// The session: the device credential of the signed-in account, kept in the Bridge
// and in the session file (the credential, the account function address it was
// issued for and the e-mail address, as one JSON text protected for this user on
// this machine), and the account function call that carries it. Saved after
// every sign-in, loaded when the Bridge is built.
#include <system_error>

#include "bridge/bridge.hpp"
#include "signin/signin.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace quiltarium {

namespace {
// A session file is a few hundred bytes; anything near this is not one of ours.
constexpr std::uint64_t SESSION_READ_LIMIT = 1 << 20;
}  // namespace


namespace fs = std::filesystem;

signin::Session::Session(Bridge& bridge) : path(bridge.folder / "session.bin") {}

signin::Session& signin::session(Bridge& bridge) {
    return bridge.part<Session>();
}

std::shared_ptr<SigninSeams> shared_signin_seams(Bridge& bridge) {
    std::shared_ptr<SigninSeams> seams = bridge.find_part<SigninSeams>();
    if (!seams) {
        signin_seams(seams);
        bridge.set_part(seams);
    }
    return seams;
}

SigninSeams& signin_seams(Bridge& bridge) {
    return *shared_signin_seams(bridge);
}

json::value signin::call(Bridge& bridge, std::string_view path, const json::value* data,
                         bool anonymous, const std::optional<std::string>& access_token) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Session& current = session(bridge);
    const bool with_access_token = access_token && !access_token->empty();
    std::optional<std::string> bearer;
    if (with_access_token) {
        bearer = access_token;
    } else if (!anonymous) {
        if (!current.token || current.token->empty())
            throw UserError("Sign in to continue");
        bearer = current.token;
    }
    try {
        return bridge.request(path, data, bearer);
    } catch (const CredentialRefused&) {
        if (!with_access_token) {
            // The credential is forgotten in memory only; the session file stays, so
            // the next start loads it again.
            current.token.reset();
            current.email.reset();
        }
        throw;
    }
}

void signin::save_session(Bridge& bridge, const std::string& new_token,
                  const std::optional<std::string>& new_email) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Session& current = session(bridge);
    // The credential is held in memory before anything is written, so a failed
    // save still leaves the user signed in for this process.
    current.token = new_token;
    current.email = new_email;
    current.session_only = false;
    try {
        const std::string protected_text =
            protect(session_text(new_token, bridge.endpoint, new_email), false, signin_seams(bridge));
        atomic_replace(current.path, protected_text);
    } catch (const std::system_error&) {
        // Storage failure (protection or file system): keep the credential for this
        // process only, and make sure no older credential is loaded at the next start.
        // The refusal of a build without a backend is a UserError and passes on.
        current.session_only = true;
        std::error_code ignored;
        fs::remove(current.path, ignored);
    }
}

void signin::load_session(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Session& current = session(bridge);
    // Every failure leaves the service signed out, silently, and the file untouched.
    try {
        std::error_code error;
        if (!fs::exists(current.path, error))
            return;
        const std::string text = protect(read_file(current.path, SESSION_READ_LIMIT), true, signin_seams(bridge));
        const json::value stored = parse_json(text);
        const json::object* members = stored.if_object();
        if (!members)
            return;
        const json::value* stored_endpoint = members->if_contains("endpoint");
        if (!stored_endpoint || !stored_endpoint->is_string() ||
            stored_endpoint->get_string() != bridge.endpoint)
            return;
        const json::value* stored_token = members->if_contains("token");
        if (!stored_token || !stored_token->is_string() || stored_token->get_string().empty())
            return;
        const json::value* stored_email = members->if_contains("email");
        current.token = std::string(stored_token->get_string());
        if (stored_email && stored_email->is_string())
            current.email = std::string(stored_email->get_string());
        else
            current.email.reset();
    } catch (const std::exception&) {
        current.token.reset();
        current.email.reset();
    }
}

}  // namespace quiltarium
