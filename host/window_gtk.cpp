// The desktop host's window on Linux: the organizer page in a WebKitGTK web view
// with a profile of its own under the data folder, a Library menu for backing up
// and restoring the library, and `PomeridgeDesktop` offered to the page.
//
// Sign-in addresses and links that leave the service's origin go to the user's
// default browser through the desktop's opener (GIO's handler for the address,
// started without a shell). QUILTARIUM_DESKTOP_OPENER may name a program that
// takes the address as its one argument instead (the demo's browser, or a
// test's recorder).
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/desktop.hpp"

namespace quiltarium::desktop {

namespace {

// Per-window state shared by every callback below, each of which receives a pointer to it;
// `ending` turns true only once, in finish, and from then on no script is run in the view and no
// further ending is recorded.
struct Window {
    const Service* service = nullptr;
    // Random hex made by make_nonce for this start; a page message counts only when its "nonce"
    // member equals this text.
    std::string nonce;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // How the window ended, set by finish and returned by run_window; it stays `closed` unless
    // finish records another end.
    WindowEnd end = WindowEnd::closed;
    bool ending = false;
};

// `text` as a JavaScript string literal.
std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            // Eight bytes fit the longest escape: backslash, u, four hex digits and the terminator
            // make seven.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    // Line and paragraph separators pass as they are in UTF-8: JavaScript string
    // literals admit them since ES2019.
    return out + "\"";
}

// Scripts run without a completion callback, so their result and any exception are dropped.
void run_script(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
#else
    webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

// The origin (scheme, host, port) of an address, for comparison; empty when it
// has none.
std::string origin_of(const char* uri) {
    if (uri == nullptr) {
        return {};
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) {
        return {};
    }
    std::string origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (scheme != nullptr && host != nullptr) {
        int port = g_uri_get_port(parsed);
        if (port < 0) {
            port = std::strcmp(scheme, "https") == 0 ? 443 : std::strcmp(scheme, "http") == 0 ? 80 : -1;
        }
        origin = std::string(scheme) + "://" + host + (port >= 0 ? ":" + std::to_string(port) : "");
    }
    g_uri_unref(parsed);
    return origin;
}

// True for the service's own pages and for the objects they make (blob:
// addresses of that origin, such as the library backup the page offers).
bool own_origin(const Window& w, const char* uri) {
    if (uri != nullptr && std::strncmp(uri, "blob:", 5) == 0) {
        uri += 5;
    }
    // A null or unparsable address gives an empty origin, which matches only if the service's
    // origin were empty too.
    return origin_of(uri) == w.service->origin;
}

// A request to open an address in the default browser; `id` is the page's
// promise to settle, or 0.
struct Opening {
    Window* window;
    int id;
};

void settle(Window* w, int id, const std::string& error) {
    // Id 0 means no promise is waiting; once the window is ending no script is sent into the view.
    if (id == 0 || w->ending) {
        return;
    }
    // An empty error passes null to the page's settle, which the page takes as success; any other
    // text is passed as a quoted string.
    run_script(w->view, "window.__quiltariumDesktopHost && window.__quiltariumDesktopHost.settle(" +
                            std::to_string(id) + ", " + (error.empty() ? std::string("null") : js_string(error)) +
                            ");");
}

// Child watch for the QUILTARIUM_DESKTOP_OPENER program: only a successful wait status settles the
// promise without an error, and the Opening made in open_in_browser is freed here, once.
void opener_ended(GPid pid, gint status, gpointer data) {
    auto* opening = static_cast<Opening*>(data);
    // The child was spawned without automatic reaping so that this watch can see its status; the
    // pid is released here.
    g_spawn_close_pid(pid);
    GError* error = nullptr;
    if (g_spawn_check_wait_status(status, &error)) {
        settle(opening->window, opening->id, "");
    } else {
        settle(opening->window, opening->id, "Your browser could not be opened for this address.");
        g_error_free(error);
    }
    delete opening;
}

// Completion of the asynchronous default-handler launch; on failure GIO's message is appended to
// the page's error text, and the Opening is freed here.
void launched(GObject*, GAsyncResult* result, gpointer data) {
    auto* opening = static_cast<Opening*>(data);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        settle(opening->window, opening->id, "");
    } else {
        settle(opening->window, opening->id,
               std::string("Your browser could not be opened for this address: ") + error->message);
        g_error_free(error);
    }
    delete opening;
}

// Hands `url` to the default browser; settles the page's promise `id` once it has
// been handed over (or could not be).
void open_in_browser(Window* w, const std::string& url, int id) {
    // Anything browser_address rejects is refused before any program is started, and the page's
    // promise is settled with that reason.
    if (!browser_address(url)) {
        settle(w, id, "Only web addresses can be opened in the browser.");
        return;
    }
    const char* opener = std::getenv("QUILTARIUM_DESKTOP_OPENER");
    if (opener != nullptr && *opener != '\0') {
        // The spawn argv needs writable strings, so the program name and the address are copied
        // first; the address is passed as one argument, with no shell in between.
        std::string program = opener;
        std::string argument = url;
        char* argv[] = {program.data(), argument.data(), nullptr};
        GPid pid = 0;
        GError* error = nullptr;
        // The opener's standard output goes to /dev/null; the child is left unreaped so that
        // opener_ended can read its exit status.
        if (!g_spawn_async(nullptr, argv, nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                           nullptr, nullptr, &pid, &error)) {
            settle(w, id, std::string("Your browser could not be opened for this address: ") + error->message);
            g_error_free(error);
            return;
        }
        // The promise is settled only when the opener program exits, through opener_ended.
        g_child_watch_add(pid, opener_ended, new Opening{w, id});
        return;
    }
    // The launch context comes from the window's display so the browser starts on the same screen;
    // launched settles the promise when GIO finishes.
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(w->window));
    g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr, launched,
                                            new Opening{w, id});
    g_object_unref(context);
}

// ---- the page's messages ----------------------------------------------------------

void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    // Messages arrive through the "quiltarium" handler registered in run_window.
    auto* w = static_cast<Window*>(data);
    // Only the organizer page itself speaks here: the top frame of the service's
    // origin, with the nonce of this start.
    if (!own_origin(*w, webkit_web_view_get_uri(w->view))) {
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        return;
    }
    char* text = jsc_value_to_string(value);
    // The message is small JSON made by the bridge script; read it with the
    // JavaScript engine's own parser.
    JSCContext* context = jsc_value_get_context(value);
    // Text that is not JSON, or JSON that is not an object, is dropped without an answer.
    JSCValue* parsed = jsc_value_new_from_json(context, text);
    g_free(text);
    if (parsed == nullptr || !jsc_value_is_object(parsed)) {
        if (parsed != nullptr) {
            g_object_unref(parsed);
        }
        return;
    }
    // A member that is missing or not a string reads as empty text, so a message without "nonce"
    // fails the check below.
    auto member = [parsed](const char* name) {
        JSCValue* field = jsc_value_object_get_property(parsed, name);
        std::string out;
        if (jsc_value_is_string(field)) {
            char* s = jsc_value_to_string(field);
            out = s;
            g_free(s);
        }
        g_object_unref(field);
        return out;
    };
    JSCValue* id_value = jsc_value_object_get_property(parsed, "id");
    // A non-numeric id reads as 0 and is then refused by the id check below.
    const int id = jsc_value_is_number(id_value) ? jsc_value_to_int32(id_value) : 0;
    g_object_unref(id_value);
    const std::string nonce = member("nonce");
    const std::string kind = member("kind");
    const std::string url = member("url");
    g_object_unref(parsed);
    // A wrong nonce or a missing or non-positive id drops the message; no promise is settled for
    // it.
    if (nonce != w->nonce || id <= 0) {
        return;
    }
    if (kind == "openGoogle") {
        open_in_browser(w, url, id);
    } else if (kind == "chooseRestoreFile") {
        // Optional chaining makes a page without the restore-file element a no-op; kinds other
        // than these two are ignored.
        run_script(w->view, "document.getElementById(\"restore-file\")?.click();");
    }
}

// ---- navigation -----------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Response decisions keep WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Returning TRUE after ignoring means the view never opens the new window; an empty address is
    // dropped without reaching the browser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A new window is the default browser's job.
        if (uri != nullptr && *uri != '\0') {
            open_in_browser(w, uri, 0);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Links and forms that leave the service's origin open in the default browser.
    const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
    // Only link clicks and form submissions are redirected here; reloads, history moves and script
    // navigations pass, and load_changed catches those that leave the origin.
    if ((how == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || how == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) &&
        !own_origin(*w, uri)) {
        // A null address is passed as empty text, so open_in_browser refuses it with its usual
        // reason.
        open_in_browser(w, uri != nullptr ? uri : "", 0);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The top frame never shows anything but the service's own pages: a load that
// would leave the origin (a script's navigation, a redirect) is stopped, its
// address goes to the default browser, and the organizer comes back.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Finished and other load events are not checked; by then a start, redirect or commit of the
    // same load has already been seen.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED && event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || own_origin(*w, uri)) {
        return;
    }
    // The address is copied before stop_loading, since the view may change what get_uri returns.
    const std::string leaving = uri;
    webkit_web_view_stop_loading(view);
    // Addresses browser_address refuses are dropped, but the organizer is reloaded either way.
    if (browser_address(leaving)) {
        open_in_browser(w, leaving, 0);
    }
    webkit_web_view_load_uri(view, w->service->address.c_str());
}

// Returning null creates no web view; the requested address, if any, goes to the default browser
// instead.
GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && *uri != '\0') {
        open_in_browser(w, uri, 0);
    }
    return nullptr;
}

void title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* title = webkit_web_view_get_title(view);
    // An empty or missing page title falls back to "Quiltarium".
    gtk_window_set_title(GTK_WINDOW(w->window), title != nullptr && *title != '\0' ? title : "Quiltarium");
}

// A crashed or killed web process reloads the organizer unless the window is already ending; TRUE
// marks the signal as handled.
gboolean web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->ending) {
        webkit_web_view_load_uri(view, w->service->address.c_str());
    }
    return TRUE;
}

// ---- downloads: the library backup ------------------------------------------------

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // gtk_dialog_run below spins a nested main loop, so the download waits here until the user
    // answers.
    GtkWidget* chooser = gtk_file_chooser_dialog_new("Save the library backup", GTK_WINDOW(w->window),
                                                     GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                     "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    // The chooser itself asks before replacing a file, which is why the download is then allowed
    // to overwrite.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // The user's Downloads folder is used when it exists as a folder, otherwise the home folder.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                        folder != nullptr && g_file_test(folder, G_FILE_TEST_IS_DIR)
                                            ? folder
                                            : g_get_home_dir());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                      suggested != nullptr && *suggested != '\0' ? suggested : "library-backup");
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        // Cancelling the chooser cancels the download; download_failed sees that as cancelled by
        // the user and stays silent.
        webkit_download_cancel(download);
    }
    gtk_widget_destroy(chooser);
    // TRUE tells WebKit the destination has been decided here.
    return TRUE;
}

void download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Only failures other than a user cancel are shown, in a modal error dialog with WebKit's
    // message as the detail.
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "The file could not be saved.");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", error->message);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    // Both handlers receive the same Window pointer that was passed to the context's
    // download-started signal.
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), data);
}

// ---- ending -----------------------------------------------------------------------

// Hides the window, tells the service to stop and leaves the main loop; the
// caller waits for the service.
void finish(Window* w, WindowEnd end) {
    // Later calls, from another source or a repeated wake of the same one, leave the first
    // recorded end untouched.
    if (w->ending) {
        return;
    }
    w->ending = true;
    w->end = end;
    gtk_widget_hide(w->window);
    // When the service has already ended there is nothing left to stop.
    if (end != WindowEnd::service_ended) {
        w->service->stop();
    }
    // gtk_main in run_window returns after this, and run_window then tears the window down.
    gtk_main_quit();
}

gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    finish(static_cast<Window*>(data), WindowEnd::closed);
    // TRUE keeps GTK from destroying the window now; run_window destroys it after the main loop
    // ends.
    return TRUE;
}

gboolean service_output(gint fd, GIOCondition, gpointer data) {
    char discard[256];
    // Service output is read and discarded so the pipe keeps draining; end of file or a read error
    // other than EINTR means the service has gone.
    const ssize_t got = ::read(fd, discard, sizeof discard);
    if (got > 0 || (got < 0 && errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    finish(static_cast<Window*>(data), WindowEnd::service_ended);
    // Continuing is harmless because finish ignores every call after the first.
    return G_SOURCE_CONTINUE;  // removed when the window ends
}

gboolean stop_signal(gint fd, GIOCondition, gpointer data) {
    char discard[64];
    // The bytes only drain the descriptor; any wake of it ends the window as interrupted.
    [[maybe_unused]] const ssize_t got = ::read(fd, discard, sizeof discard);
    finish(static_cast<Window*>(data), WindowEnd::interrupted);
    return G_SOURCE_CONTINUE;  // removed when the window ends
}

void library_action(Window* w, const char* action) {
    // The action reaches the page through its host object, whose handler the library-action script
    // in the page registers.
    run_script(w->view, std::string("window.__quiltariumDesktopHost && window.__quiltariumDesktopHost.libraryAction(") +
                            js_string(action) + ");");
}

void back_up(GtkMenuItem*, gpointer data) { library_action(static_cast<Window*>(data), "backup"); }
void restore(GtkMenuItem*, gpointer data) { library_action(static_cast<Window*>(data), "restore"); }
// gtk_window_close raises delete-event, so Close ends the window the same way as the title bar's
// close button.
void close_window(GtkMenuItem*, gpointer data) { gtk_window_close(GTK_WINDOW(static_cast<Window*>(data)->window)); }

GtkWidget* menu_bar(Window* w, GtkAccelGroup* accelerators) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* library = gtk_menu_item_new_with_mnemonic("_Library");
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    GtkWidget* backup = gtk_menu_item_new_with_mnemonic("_Back up library…");
    GtkWidget* restore_item = gtk_menu_item_new_with_mnemonic("_Restore library…");
    GtkWidget* close_item = gtk_menu_item_new_with_mnemonic("_Close");
    // Back up is Ctrl+Shift+B, Restore is Ctrl+Shift+O and Close is Ctrl+W, all shown in the menu.
    gtk_widget_add_accelerator(backup, "activate", accelerators, GDK_KEY_B,
                               static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK), GTK_ACCEL_VISIBLE);
    gtk_widget_add_accelerator(restore_item, "activate", accelerators, GDK_KEY_O,
                               static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK), GTK_ACCEL_VISIBLE);
    gtk_widget_add_accelerator(close_item, "activate", accelerators, GDK_KEY_w, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    g_signal_connect(backup, "activate", G_CALLBACK(back_up), w);
    g_signal_connect(restore_item, "activate", G_CALLBACK(restore), w);
    g_signal_connect(close_item, "activate", G_CALLBACK(close_window), w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), backup);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), restore_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), close_item);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(library), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), library);
    return bar;
}

// 32 random bytes as hex.
std::string make_nonce() {
    std::string nonce;
    // Eight 32-bit values, each printed as eight hex digits, give 64 characters.
    for (int i = 0; i < 8; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", g_random_int());
        nonce += part;
    }
    return nonce;
}

}  // namespace

bool window_possible() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // GTK is initialised only when DISPLAY or WAYLAND_DISPLAY names a display, so a session
    // without one returns false before gtk_init_check is tried.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return false;
    }
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

WindowEnd run_window(const Service& service) {
    // Every handler below gets &w, so the sources and the window are removed before this function
    // returns and w goes away.
    Window w;
    w.service = &service;
    w.nonce = make_nonce();

    // The web view's own profile: the library (the browser database) stays
    // across starts.
    const std::string data = service.profile + "/data";
    const std::string cache = service.profile + "/cache";
    // Data and cache folders are made owner-only (0700) before WebKit uses them.
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), &w);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script carries the service origin and this start's nonce and runs at document
    // start in the top frame only, before any of the page's own scripts.
    const std::string script = bridge_script(service.origin, w.nonce);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The signal detail and the registered handler name must both be "quiltarium" for messages to
    // reach message_received.
    g_signal_connect(content, "script-message-received::quiltarium", G_CALLBACK(message_received), &w);
    webkit_user_content_manager_register_script_message_handler(content, "quiltarium");

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    // Developer tools are off, and scripts cannot open windows on their own; what still asks for
    // one goes through create_web_view.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(load_changed), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(create_web_view), &w);
    g_signal_connect(w.view, "notify::title", G_CALLBACK(title_changed), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(web_process_ended), &w);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Quiltarium");
    gtk_window_set_default_size(GTK_WINDOW(w.window), 1280, 860);
    gtk_window_set_icon_name(GTK_WINDOW(w.window), "quiltarium");
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w.window), accelerators);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menu_bar(&w, accelerators), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), box);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(delete_event), &w);

    // Hang-up and error are watched as well as input, so the service's exit is noticed even when
    // it writes nothing.
    const guint output_watch = g_unix_fd_add(service.output, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                             service_output, &w);
    // Each readable wake of the stop-signal descriptor ends the window as interrupted.
    const guint signal_watch = g_unix_fd_add(service.stop_signals, G_IO_IN, stop_signal, &w);

    // The organizer loads before the window is shown, so the first paint is already the service's
    // page.
    webkit_web_view_load_uri(w.view, service.address.c_str());
    gtk_widget_show_all(w.window);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    gtk_main();

    // The watches are removed before the window is destroyed, so no callback reaches w after this
    // point.
    g_source_remove(output_watch);
    g_source_remove(signal_watch);
    gtk_widget_destroy(w.window);
    g_object_unref(accelerators);
    g_object_unref(context);
    // The flush pushes the hide and destroy to the display before the caller goes on to wait for
    // the service.
    gdk_display_flush(gdk_display_get_default());
    return w.end;
}

void show_failure(const std::string& title, const std::string& reason) {
    // Without a display the failure is not shown here at all.
    if (!window_possible()) {
        return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace quiltarium::desktop
