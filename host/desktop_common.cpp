// What both desktop hosts share: the command line, the check of an address
// before it goes to a browser, and the page's side of the window bridge object.
#include "host/desktop.hpp"

#include <cctype>

namespace quiltarium::desktop {

// Any argument equal to "--no-browser" sets the flag wherever it stands. Any other argument that
// starts with '-' and is longer than one character is refused. Everything else, a lone "-"
// included, is taken as positional in order: data folder, then port.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options options;
    std::vector<std::string> positional;
    for (const std::string& arg : args) {
        if (arg == "--no-browser") {
            options.no_browser = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg + "; " + std::string(USAGE);
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    // For example, {"--no-browser"} alone gives the usage error: without a window or browser the
    // data folder must be named.
    if (positional.size() > 2 || (options.no_browser && positional.empty())) {
        error = std::string(USAGE);
        return std::nullopt;
    }
    if (!positional.empty()) {
        // An explicit "" is refused, because an empty data_folder is what tells the caller to use
        // the platform's default.
        if (positional[0].empty()) {
            error = "the data folder is empty; " + std::string(USAGE);
            return std::nullopt;
        }
        options.data_folder = positional[0];
    }
    if (positional.size() == 2) {
        const std::string& port = positional[1];
        // Only the form is checked here: one to five ASCII digits. A value like "0" or "99999"
        // passes on, and its range is left to the service.
        bool digits = !port.empty() && port.size() <= 5;
        for (const char c : port) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (!digits) {
            error = "the port must be a whole number; " + std::string(USAGE);
            return std::nullopt;
        }
        options.port = port;
    }
    return options;
}

bool browser_address(std::string_view url) {
    std::string_view rest;
    for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (url.size() > scheme.size()) {
            bool same = true;
            for (std::size_t i = 0; i < scheme.size(); ++i) {
                same = same && std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
            }
            if (same) {
                rest = url.substr(scheme.size());
                break;
            }
        }
    }
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
        return false;
    }
    // Printable ASCII only: no spaces, controls or quotes that an opener might split on.
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '`') {
            return false;
        }
    }
    return true;
}

std::string bridge_script(std::string_view origin, std::string_view nonce) {
    std::string script = R"JS((() => {
  "use strict";
  // Only the organizer itself, in the top frame, gets the desktop's functions.
  if (window.top !== window || location.origin !== @ORIGIN@) return;
  const nonce = @NONCE@;
  const send = (message) =>
    window.webkit.messageHandlers.quiltarium.postMessage(JSON.stringify(Object.assign({nonce}, message)));
  const pending = new Map();
  const listeners = [];
  let next = 0;
  const desktop = Object.freeze({
    openGoogle(url) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        pending.set(id, {resolve, reject});
        send({kind: "openGoogle", id, url: String(url)});
      });
    },
    onLibraryAction(callback) {
      if (typeof callback === "function") listeners.push(callback);
    },
  });
  Object.defineProperty(window, "PomeridgeDesktop", {value: desktop, enumerable: true});
  Object.defineProperty(window, "__quiltariumDesktopHost", {value: Object.freeze({
    settle(id, error) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      if (error) waiting.reject(new Error(error)); else waiting.resolve();
    },
    libraryAction(action) {
      for (const callback of listeners) {
        Promise.resolve().then(() => callback(action)).catch((error) => console.error(error));
      }
    },
    // A file input clicked by script after an await is not the user's click, and
    // the web view then opens no chooser: the window clicks the page's restore
    // input for it (its own scripts count as the user's).
    chooseRestoreFile() {
      send({kind: "chooseRestoreFile", id: ++next});
    },
  })});
})();
)JS";
    // Each value goes between double quotes without escaping, so it forms a JavaScript string
    // literal only when it holds no quote, backslash or line end. Only the first occurrence is
    // replaced, and the template holds each placeholder once.
    const auto put = [&script](std::string_view name, std::string_view value) {
        const std::string quoted = "\"" + std::string(value) + "\"";
        const std::size_t at = script.find(name);
        script.replace(at, name.size(), quoted);
    };
    put("@ORIGIN@", origin);
    put("@NONCE@", nonce);
    return script;
}

// The tail is split on '\n', and a final piece without a line feed still counts as a line. Kept
// lines are joined with '\n'. For example, "quiltarium-service: Invalid local service port\r\n\n"
// gives "Invalid local service port".
std::string service_reason(std::string_view tail) {
    std::string text;
    std::size_t from = 0;
    while (from < tail.size()) {
        std::size_t end = tail.find('\n', from);
        if (end == std::string_view::npos) end = tail.size();
        std::string_view line = tail.substr(from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        constexpr std::string_view prefix = "quiltarium-service: ";
        if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
        if (!line.empty()) {
            if (!text.empty()) text += '\n';
            text += line;
        }
        // After the last piece, end equals tail.size(), so from passes the end and the loop stops.
        from = end + 1;
    }
    return text;
}

}  // namespace quiltarium::desktop
