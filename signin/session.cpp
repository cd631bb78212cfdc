// The session file: the device credential, the account function address it was
// issued for and the e-mail address, as one JSON text protected for this user on
// this machine. Saved after every sign-in, loaded when the Bridge is built.
#include <system_error>

#include "bridge/bridge.hpp"
#include "signin/signin.hpp"

namespace quiltarium {

namespace fs = std::filesystem;

void signin::save_session(Bridge& bridge, const std::string& new_token,
                  const std::optional<std::string>& new_email) {
    std::lock_guard hold(bridge.lock);
    // The credential is held in memory before anything is written, so a failed
    // save still leaves the user signed in for this process.
    bridge.token = new_token;
    bridge.email = new_email;
    bridge.session_only = false;
    try {
        const std::string protected_text =
            protect(session_text(new_token, bridge.endpoint, new_email), false, signin_seams(bridge.seams));
        atomic_replace(bridge.session_path, protected_text);
    } catch (const std::system_error&) {
        // Storage failure (protection or file system): keep the credential for this
        // process only, and make sure no older credential is loaded at the next start.
        // The refusal of a build without a backend is a UserError and passes on.
        bridge.session_only = true;
        std::error_code ignored;
        fs::remove(bridge.session_path, ignored);
    }
}

void signin::load_session(Bridge& bridge) {
    // Every failure leaves the service signed out, silently, and the file untouched.
    try {
        std::error_code error;
        if (!fs::exists(bridge.session_path, error))
            return;
        const std::string text = protect(read_file(bridge.session_path), true, signin_seams(bridge.seams));
        const json::value session = parse_json(text);
        const json::object* members = session.if_object();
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
        bridge.token = std::string(stored_token->get_string());
        if (stored_email && stored_email->is_string())
            bridge.email = std::string(stored_email->get_string());
        else
            bridge.email.reset();
    } catch (const std::exception&) {
        bridge.token.reset();
        bridge.email.reset();
    }
}

}  // namespace quiltarium
