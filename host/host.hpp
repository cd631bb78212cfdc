// The service host: the adaptation of the organizer page for the desktop host,
// the release configuration check, and the two process entries (the service
// process started by the desktop host, and the standalone entry).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quiltarium {

// ---- Page adaptation ----------------------------------------------------------

// Where the page's own Google sign-in step begins, and where the code that follows
// it goes on. Both are searched for exactly.
inline constexpr std::string_view FIRST_MARKER = "  // Open synchronously in the user's click";
inline constexpr std::string_view SECOND_MARKER = "  if(!body.isConnected||!dialog.open)return;";

// The lines that take the place of the Google sign-in step: the service makes the
// sign-in address and the desktop host opens it in the user's browser.
extern const std::string_view GOOGLE_STEP;
// The script placed before every "</body>": the desktop host's library actions.
extern const std::string_view LIBRARY_ACTION_SCRIPT;

// Returns the page text adapted for the desktop host; throws UserError when a
// marker text is missing.
std::string adapt_page(std::string_view page);

// The page file's bytes as text: must be valid UTF-8 (UserError otherwise); CR LF
// and lone CR become LF.
std::string page_text(std::string_view bytes);

// ---- Release configuration ------------------------------------------------------

namespace release_config {

// The member names a release configuration holds, no more and no fewer.
inline constexpr std::array<std::string_view, 7> FIELDS = {
    "supabaseUrl",    "websiteUrl",     "paddleEnvironment", "googleEnabled",
    "applicationCheckoutEnabled", "publishableKey", "paddleClientToken",
};

// The production values a configuration must hold, and the key prefixes.
struct Settings {
    std::string supabase_url;
    std::string website_url;
    std::string publishable_key_prefix;
    std::string paddle_token_prefix;
    // Test builds only: `supabaseUrl` may name another port of the same host, so
    // that each test runs its own stand-in on a port chosen at its start. Release
    // builds accept their production address and nothing else.
    bool any_account_port = false;
};

// The settings this build was configured with.
Settings build_settings();

// Accepts only the reviewed production configuration and returns a copy of it;
// throws UserError with the reason otherwise.
boost::json::object validate(const boost::json::value& config,
                             const Settings& settings = build_settings());

}  // namespace release_config

// ---- Process entries ------------------------------------------------------------

// The service process: `argv[1]` data folder, optional `argv[2]` port. Writes
// "READY" once serving and returns 0 when standard input ends; a failed start-up
// is reported on standard error and returns non-zero.
int container_server(int argc, char** argv);

// The standalone entry: `--port` (default 4238) and `--profile` (default
// installation root / desktop/profile). Serves until the process is ended.
int standalone_bridge(int argc, char** argv);

// Keeps a peer that goes away mid-answer from ending the process (SIGPIPE).
void ignore_broken_pipes();

// Raises the soft limit of open files to the hard limit, so that a crowd of
// connections does not exhaust descriptors before the connection cap applies.
void raise_open_file_limit();

// The platform's line end: CR LF on Windows, LF elsewhere. The READY line and the
// adapted page are written with it.
extern const std::string_view LINE_END;

// Returns when standard input reaches its end (or can no longer be read); data
// that arrives meanwhile is discarded.
void wait_for_end_of_input();

}  // namespace quiltarium
