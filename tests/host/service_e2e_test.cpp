// The service process, the standalone entry and the minimal desktop host, run as
// real executables from a temporary installation root and spoken to over sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket.hpp"

namespace {

using namespace quiltarium::test_support;

// Tests expect this text to be gone from the adapted page and from what "/" serves, so finding it
// means the page went out unadapted. The start-up failure case that reports "marker" also shows
// the service refuses an installed page that lacks it.
constexpr std::string_view FIRST_MARKER = "  // Open synchronously in the user's click";

// One full start and stop: READY on standard output, then the health and page answers with their
// headers, the layout of the data folder, and the exit once standard input is closed.
TEST(ServiceProcess, ServesUntilStandardInputEnds) {
    TempDir tmp;
    Installation install(tmp.path() / "install");
    const fs::path data = tmp.path() / "data";
    // free_port comes from the test support; the service receives the number as its second
    // argument.
    const std::uint16_t port = free_port();

    Process service(install.exe("quiltarium-service"), {data.string(), std::to_string(port)});
    // READY is the handshake that comes before the service is spoken to. ASSERT ends the test here
    // instead of sending requests to a port where nothing may be listening.
    ASSERT_EQ(service.read_line(), "READY");

    const HttpAnswer health = get(port, "/health");
    EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
    // The body is compared byte for byte, so any change in spacing or key order in the version
    // answer fails this check.
    EXPECT_EQ(health.body, R"({"version": "supabase-073"})");
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    EXPECT_EQ(health.header("Cache-Control"), "no-store");
    EXPECT_EQ(health.header("X-Content-Type-Options"), "nosniff");
    // The answer has no Content-Length, so with the HTTP/1.0 status line above the body ends when
    // the connection closes.
    EXPECT_FALSE(health.header("Content-Length"));

    // The adapted page is written into the data folder and served from there.
    const std::string adapted = read_text(data / "Quiltarium.html");
    // The page read from the data folder is the adapted copy. Lacking the marker and having the
    // library action hook shows that adaptation ran before anything was served.
    EXPECT_EQ(adapted.find(FIRST_MARKER), std::string::npos);
    EXPECT_NE(adapted.find("onLibraryAction"), std::string::npos);
    // Both the root path and the page's own name must serve exactly the bytes written to the data
    // folder.
    for (const char* path : {"/", "/Quiltarium.html"}) {
        const HttpAnswer page = get(port, path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.body, adapted) << path;
    }
    // The account folder exists after READY, so it is created during start-up and not on the first
    // request.
    EXPECT_TRUE(fs::is_directory(data / "account"));
    // The installation root is never written to.
    EXPECT_FALSE(fs::exists(install.root() / "desktop" / "profile"));

    // Bytes on standard input are read and ignored.
    service.write_stdin("anything at all\n");
    // A health answer after the stray line shows that input which does not end the stream neither
    // stops nor stalls the service.
    EXPECT_EQ(get(port, "/health").status, 200);

    // The end of standard input is the stop request. The exit code must be 0 even though nothing
    // else asked the service to stop.
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);
    // Nothing may follow READY on standard output, so a reader of that pipe sees exactly one line.
    EXPECT_EQ(service.rest_of_stdout(), "");
    // Refused connections after the exit show that the listening port is free again for the next
    // start.
    EXPECT_FALSE(accepts_connections(port)) << "the listening socket is released";
}

// Without a pipe, standard input is at its end from the start. The service still prints READY
// before it notices, then exits with 0.
TEST(ServiceProcess, StandardInputAlreadyAtItsEnd) {
    TempDir tmp;
    Installation install(tmp.path() / "install");
    Process service(install.exe("quiltarium-service"),
                  {(tmp.path() / "data").string(), std::to_string(free_port())},
                  {.stdin_pipe = false});
    EXPECT_EQ(service.read_line(), "READY");
    EXPECT_EQ(service.exit_code(), 0);
}

// Only 1024 through 65535 start the service. 1023 and 65536 fall just outside, and 0, a negative
// number, trailing letters and an empty string are all refused.
TEST(ServiceProcess, PortArgument) {
    struct Case {
        std::string port;
        bool starts;
    } cases[] = {
        {"1023", false}, {"65536", false}, {"0", false}, {"-4272", false},
        {"42x", false},  {"", false},      {"1024", true}, {"65535", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("port " + c.port);
        // The accepted ports are fixed numbers and not from free_port, so a case is skipped when
        // another program on the machine already holds that port.
        if (c.starts && !can_listen_on(static_cast<std::uint16_t>(std::stoi(c.port)))) {
            continue;  // taken by someone else on this machine
        }
        TempDir tmp;
        Installation install(tmp.path() / "install");
        const fs::path data = tmp.path() / "data";
        Process service(install.exe("quiltarium-service"), {data.string(), c.port});
        if (c.starts) {
            ASSERT_EQ(service.read_line(), "READY");
            EXPECT_EQ(get(static_cast<std::uint16_t>(std::stoi(c.port)), "/health").status, 200);
            service.close_stdin();
            EXPECT_EQ(service.exit_code(), 0);
        } else {
            // nullopt means standard output ended without a single line, so READY never came.
            EXPECT_EQ(service.read_line(), std::nullopt) << "no READY";
            EXPECT_NE(service.exit_code(), 0);
            EXPECT_NE(service.stderr_text().find("Invalid local service port"), std::string::npos)
                << service.stderr_text();
            // With a bad port the page is already written but the account folder is not. Start-up
            // therefore writes the page, then checks the port, then creates the account folder.
            EXPECT_TRUE(fs::exists(data / "Quiltarium.html")) << "page written before the port check";
            EXPECT_FALSE(fs::exists(data / "account"));
        }
    }
}

// With only the data folder given, the service is expected to listen on 4272. The test skips
// rather than fails when that port is taken.
TEST(ServiceProcess, DefaultPortAndIgnoredThirdArgument) {
    if (!can_listen_on(4272)) {
        GTEST_SKIP() << "port 4272 is in use on this machine";
    }
    TempDir tmp;
    Installation install(tmp.path() / "install");
    // A single argument, with no port, selects the default.
    Process service(install.exe("quiltarium-service"), {(tmp.path() / "data").string()});
    ASSERT_EQ(service.read_line(), "READY");
    EXPECT_EQ(get(4272, "/health").status, 200);
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);

    const std::uint16_t port = free_port();
    // A third argument is accepted and changes nothing that can be seen: READY and health still
    // work on the given port.
    Process with_third(install.exe("quiltarium-service"),
                     {(tmp.path() / "data").string(), std::to_string(port), "extra"});
    ASSERT_EQ(with_third.read_line(), "READY");
    EXPECT_EQ(get(port, "/health").status, 200);
}

// A relative data folder resolves against the working directory. Each start writes the adapted
// page again, whatever is on disk.
TEST(ServiceProcess, RelativeDataFolderAndPageWrittenAnew) {
    TempDir tmp;
    Installation install(tmp.path() / "install");
    const fs::path work = tmp.path() / "work";
    fs::create_directories(work);
    // The second pass checks what the first pass left. The "edited" text written at the end of
    // pass one must be replaced by a page carrying the library action hook.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Process service(install.exe("quiltarium-service"), {"nested/data", std::to_string(free_port())},
                      {.stdin_pipe = true, .cwd = work});
        ASSERT_EQ(service.read_line(), "READY");
        EXPECT_TRUE(fs::is_directory(work / "nested" / "data" / "account"));
        EXPECT_NE(read_text(work / "nested" / "data" / "Quiltarium.html").find("onLibraryAction"),
                  std::string::npos);
        service.close_stdin();
        EXPECT_EQ(service.exit_code(), 0);
        // A change to the adapted page does not survive the next start.
        write_text(work / "nested" / "data" / "Quiltarium.html", "edited");
    }
}

// A start leaves an adapted page that is already the same as it is (nothing
// written or flushed); a link in its place is replaced by a file of its own.
TEST(ServiceProcess, AnUnchangedPageIsLeftAsItIs) {
    TempDir tmp;
    Installation install(tmp.path() / "install");
    const fs::path data = tmp.path() / "data";
    const fs::path page = data / "Quiltarium.html";
    // Each call is one full start and stop. An ASSERT failure inside the lambda returns only from
    // the lambda, and the test goes on.
    const auto start = [&] {
        Process service(install.exe("quiltarium-service"), {data.string(), std::to_string(free_port())},
                        {.stdin_pipe = true});
        ASSERT_EQ(service.read_line(), "READY");
        service.close_stdin();
        EXPECT_EQ(service.exit_code(), 0);
    };
    start();
    const fs::path first = tmp.path() / "first";
    // The hard link pins the file written by the first start. If a later start replaced the file,
    // the two names would stop naming the same file.
    fs::create_hard_link(page, first);
    start();
    // Still the same file: a page equal to what would be written is left as it is.
    EXPECT_TRUE(fs::equivalent(page, first));

    const fs::path target = tmp.path() / "target";
    fs::copy_file(first, target);
    fs::remove(page);
    // The link's target holds the same bytes as the adapted page, so equal content alone would not
    // cause a write. The link itself is what is replaced.
    fs::create_symlink(target, page);
    start();
    EXPECT_FALSE(fs::is_symlink(page));
    const std::string adapted = read_text(first);
    // After the link is replaced by a regular file, the content still matches the adapted page
    // kept through the hard link.
    EXPECT_EQ(read_text(page), adapted);

    // A page of the same length that differs only in its last byte is written anew.
    std::string changed = adapted;
    // Turn the last byte into 'x', or into 'y' if it already is 'x'. The length stays the same and
    // only the final byte differs, so a check on length or on a prefix alone would miss the
    // change.
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    write_text(page, changed);
    start();
    EXPECT_EQ(read_text(page), adapted);
}

// This test uses the page the build produces, not the fixture. QUILTARIUM_BINARY_DIR is the
// build's output folder.
TEST(ServiceProcess, AdaptsTheInstalledOrganizerPage) {
    const fs::path installed = fs::path(QUILTARIUM_BINARY_DIR) / "desktop" / "Quiltarium.html";
    ASSERT_TRUE(fs::exists(installed)) << "the build assembles the organizer page at " << installed;
    TempDir tmp;
    // The second argument of Installation is the text placed as the installed page.
    Installation install(tmp.path() / "install", read_text(installed));
    const std::uint16_t port = free_port();
    Process service(install.exe("quiltarium-service"), {(tmp.path() / "data").string(), std::to_string(port)});
    ASSERT_EQ(service.read_line(), "READY") << service.stderr_text();
    const HttpAnswer page = get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(FIRST_MARKER), std::string::npos);
    // The adapted page served at "/" carries both the desktop bridge call and the library action
    // hook.
    EXPECT_NE(page.body.find("PomeridgeDesktop.openGoogle"), std::string::npos);
    EXPECT_NE(page.body.find("onLibraryAction"), std::string::npos);
}

// Every "\n" of the fixture becomes "\r\n", and a text with lone "\r" characters is appended.
// After adaptation no "\r" remains: "lone\rcarriage\r" becomes "lone\ncarriage\n".
TEST(ServiceProcess, PageLineEndsBecomeLineFeeds) {
    TempDir tmp;
    std::string page = fixture_page();
    std::string crlf;
    for (char c : page) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    crlf += "lone\rcarriage\r";
    Installation install(tmp.path() / "install", crlf);
    Process service(install.exe("quiltarium-service"),
                  {(tmp.path() / "data").string(), std::to_string(free_port())},
                  {.stdin_pipe = false});
    ASSERT_EQ(service.read_line(), "READY");
    const std::string adapted = read_text(tmp.path() / "data" / "Quiltarium.html");
    EXPECT_EQ(adapted.find('\r'), std::string::npos);
    EXPECT_NE(adapted.find("lone\ncarriage\n"), std::string::npos);
}

// Start-up failures: non-zero exit, a report on standard error, no READY, and the
// adapted page written or not according to how far start-up got.
TEST(ServiceProcess, StartUpFailures) {
    // absent means no regular file is at the page's path, written means the adapted page is there,
    // and stale means a file placed before the start was left untouched.
    enum class Page { absent, written, stale };
    struct Case {
        std::string name;
        std::function<void(Installation&, const fs::path& data)> prepare;
        std::string report;  // part of the standard-error report
        Page page;
        bool account_folder;
    };
    // Put in the data folder before the start. It stays only if start-up fails before writing the
    // adapted page.
    const std::string stale = "stale page of an earlier start";
    std::vector<Case> cases = {
        {"page missing", [](Installation& i, const fs::path&) { fs::remove(i.root() / "desktop/Quiltarium.html"); },
         "Quiltarium.html", Page::absent, false},
        {"page not UTF-8", [](Installation& i, const fs::path&) { write_text(i.root() / "desktop/Quiltarium.html", fixture_page() + "\xff\xfe"); },
         "UTF-8", Page::absent, false},
        {"page without the first marker", [&](Installation& i, const fs::path& data) {
             write_text(i.root() / "desktop/Quiltarium.html", "<html><body></body></html>");
             write_text(data / "Quiltarium.html", stale);
         }, "marker", Page::stale, false},
        {"adapted page cannot be written", [](Installation&, const fs::path& data) {
             // A folder with a child in it takes the page's path, so writing the adapted page
             // fails and no regular file appears there.
             fs::create_directories(data / "Quiltarium.html" / "occupied");
         }, "Quiltarium", Page::absent, false},
        {"configuration missing", [](Installation& i, const fs::path&) { fs::remove(i.root() / "desktop/config.json"); },
         "config.json", Page::written, false},
        {"configuration not JSON", [](Installation& i, const fs::path&) { write_text(i.root() / "desktop/config.json", "{\"supabaseUrl\": "); },
         "JSON", Page::written, false},
        {"configuration with an extra member", [](Installation& i, const fs::path&) {
             std::string config = valid_config();
             // Inserting after the opening brace adds a member while keeping the JSON valid. The
             // service refuses the unexpected member and not broken syntax.
             config.insert(1, "\"debug\": true, ");
             write_text(i.root() / "desktop/config.json", config);
         }, "Release configuration must contain only reviewed public fields", Page::written, false},
        {"job store unreadable", [](Installation&, const fs::path& data) { write_text(data / "account" / "jobs.json", "not json"); },
         "", Page::written, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Installation install(tmp.path() / "install");
        const fs::path data = tmp.path() / "data";
        fs::create_directories(data);
        // prepare runs after the data folder exists and before the service starts, so cases can
        // plant files in either tree.
        c.prepare(install, data);
        Process service(install.exe("quiltarium-service"), {data.string(), std::to_string(free_port())});
        // Every case fails before READY, so standard output ends with no line.
        EXPECT_EQ(service.read_line(), std::nullopt);
        EXPECT_NE(service.exit_code(), 0);
        const std::string report = service.stderr_text();
        // Every failure report starts with the program's name, whatever the cause.
        EXPECT_NE(report.find("quiltarium-service: "), std::string::npos);
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        const fs::path adapted = data / "Quiltarium.html";
        // Cases failing on the page leave it absent or stale, and those failing later leave it
        // written. Start-up therefore handles the page first, then the configuration, then the
        // account folder and job store.
        switch (c.page) {
            case Page::absent: EXPECT_FALSE(fs::is_regular_file(adapted)); break;
            case Page::written: EXPECT_NE(read_text(adapted).find("onLibraryAction"), std::string::npos); break;
            case Page::stale: EXPECT_EQ(read_text(adapted), stale); break;
        }
        // Only the unreadable job store case gets far enough to create the account folder.
        EXPECT_EQ(fs::exists(data / "account"), c.account_folder);
    }
}

// With no arguments start-up fails with the prefixed report. A data folder that is really a file
// is refused, and the file's content is not changed.
TEST(ServiceProcess, NoArgumentsAndDataFolderThatIsAFile) {
    TempDir tmp;
    Installation install(tmp.path() / "install");
    {
        // The block makes the first process finish before the second starts.
        Process service(install.exe("quiltarium-service"), {});
        EXPECT_EQ(service.read_line(), std::nullopt);
        EXPECT_NE(service.exit_code(), 0);
        EXPECT_NE(service.stderr_text().find("quiltarium-service: "), std::string::npos);
    }
    write_text(tmp.path() / "file", "x");
    Process service(install.exe("quiltarium-service"), {(tmp.path() / "file").string()});
    EXPECT_EQ(service.read_line(), std::nullopt);
    EXPECT_NE(service.exit_code(), 0);
    EXPECT_EQ(read_text(tmp.path() / "file"), "x");
}

// Socket::listen(0) takes a port the system picks and keeps it open. The service told to use that
// port must fail to bind.
TEST(ServiceProcess, PortInUse) {
    TempDir tmp;
    Installation install(tmp.path() / "install");
    Socket taken = Socket::listen(0);
    const fs::path data = tmp.path() / "data";
    Process service(install.exe("quiltarium-service"), {data.string(), std::to_string(taken.local_port())});
    EXPECT_EQ(service.read_line(), std::nullopt);
    EXPECT_NE(service.exit_code(), 0);
    EXPECT_FALSE(service.stderr_text().empty());
    // The account folder exists although binding failed, so the Bridge is set up before the port
    // is bound.
    EXPECT_TRUE(fs::is_directory(data / "account")) << "the Bridge is built before binding";
}

// The standalone entry prints no READY line. It serves the installed page unadapted, uses a
// profile under the installation root by default, and answers account routes with the sign-in
// error.
TEST(StandaloneEntry, ServesTheInstalledPageWithoutReady) {
    TempDir tmp;
    std::string config = valid_config();
    // The service refuses an extra member (see the start-up failure table), but this entry still
    // starts with it.
    config.insert(1, "\"unreviewed\": 1, ");  // read without the release check
    Installation install(tmp.path() / "install", fixture_page(), config);
    const std::uint16_t port = free_port();
    Process bridge(install.exe("quiltarium-bridge"), {"--port", std::to_string(port)});

    HttpAnswer health;
    // Without READY the only sign of listening is a successful answer. Status 0 means no
    // connection, so up to 3000 tries 5 ms apart give about 15 seconds.
    for (int attempt = 0; attempt < 3000 && health.status == 0; ++attempt) {
        health = get(port, "/health");  // no READY line: poll until it listens
        if (health.status == 0) {
            ::usleep(5000);
        }
    }
    EXPECT_EQ(health.body, R"({"version": "supabase-073"})");
    EXPECT_EQ(get(port, "/").body, fixture_page()) << "unadapted page";
    EXPECT_TRUE(fs::is_directory(install.root() / "desktop" / "profile")) << "default profile";
    // With no session, the batch state route answers the same sign-in error as the service's state
    // route.
    EXPECT_EQ(get(port, "/batch/state").body, R"({"error": "Sign in to continue"})");

    // The entry does not stop on its own, so it is terminated and reaped. It must have written
    // nothing to standard output.
    bridge.terminate();
    bridge.wait();
    EXPECT_EQ(bridge.rest_of_stdout(), "");
}

TEST(StandaloneEntry, RefusesBadOptionsAndPlainHttpEndpoints) {
    TempDir tmp;
    Installation install(tmp.path() / "install", fixture_page(),
                         R"({"supabaseUrl": "http://localhost:8080", "publishableKey": "k"})");
    {
        Process bridge(install.exe("quiltarium-bridge"), {"--port", "forty"});
        EXPECT_NE(bridge.exit_code(), 0);
        // The report on a bad --port may go to either stream, so both are searched.
        EXPECT_NE((bridge.stderr_text() + bridge.rest_of_stdout()).find("--port"), std::string::npos);
    }
    Process bridge(install.exe("quiltarium-bridge"),
                 {"--port", std::to_string(free_port()), "--profile", (tmp.path() / "p").string()});
    // A valid port and profile still fail, because the account address is checked at start.
    EXPECT_NE(bridge.exit_code(), 0);
    EXPECT_NE(bridge.stderr_text().find("The account endpoint must use HTTPS"), std::string::npos);
}

// The desktop host starts the service and prints its address. It stops either when its own
// standard input ends or on SIGTERM, and in both cases the service's port is closed afterwards.
TEST(DesktopHost, StartsTheServiceAndStopsIt) {
    struct Case {
        std::string name;
        bool by_signal;
    } cases[] = {{"own standard input ends", false}, {"SIGTERM", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Installation install(tmp.path() / "install");
        const std::uint16_t port = free_port();
        Process desktop(install.exe("quiltarium-desktop"), {"--no-browser", (tmp.path() / "data").string(), std::to_string(port)});
        // With --no-browser the first line of standard output is the loopback address with a
        // trailing slash. No browser is opened.
        ASSERT_EQ(desktop.read_line(), "http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(get(port, "/health").status, 200);
        if (c.by_signal) {
            desktop.terminate();
        } else {
            desktop.close_stdin();
        }
        EXPECT_EQ(desktop.exit_code(), 0);
        // Refused connections show the child service stopped along with the host.
        EXPECT_FALSE(accepts_connections(port)) << "the service has stopped";
    }
}

// With no configuration the service fails to start. The host exits non-zero without printing an
// address, and its standard error names config.json.
TEST(DesktopHost, ReportsAServiceThatFailsToStart) {
    TempDir tmp;
    Installation install(tmp.path() / "install", fixture_page(), std::nullopt);
    Process desktop(install.exe("quiltarium-desktop"), {"--no-browser", (tmp.path() / "data").string(), std::to_string(free_port())});
    EXPECT_EQ(desktop.read_line(), std::nullopt);
    EXPECT_NE(desktop.exit_code(), 0);
    EXPECT_NE(desktop.stderr_text().find("config.json"), std::string::npos);
}

}  // namespace
