// quiltarium-standin: the account-service stand-in as a program. It serves the
// imitation of Supabase Auth and the account function over HTTPS on loopback, and
// the control surface over plain HTTP on a second loopback port, until SIGINT or
// SIGTERM; for demos also the website's pages (HTTPS) and the payment provider's
// checkout (plain HTTP) on ports of their own. Once its ports listen it prints one
// line:
//   READY https://127.0.0.1:<port> http://127.0.0.1:<control port>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/report.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "net/net.hpp"
#include "standin/standin.hpp"

#ifndef QUILTARIUM_DEVICE_TOKEN_PREFIX
#define QUILTARIUM_DEVICE_TOKEN_PREFIX "qdt_"
#endif

namespace fs = std::filesystem;
using namespace quiltarium;

namespace {

// The test certificates lie in build/certs, beside the build/<preset>/ folder
// that holds this executable.
fs::path default_certs_folder() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fs::path("build") / "certs";
    return exe.parent_path().parent_path() / "certs";
}

// What a fresh stand-in knows: one confirmed account, the one a Google sign-in picks.
standin::Settings default_settings(std::string prefix) {
    standin::Settings settings;
    settings.device_token_prefix = std::move(prefix);
    settings.accounts.push_back(json::object{{"email", "google.user@example.com"},
                                             {"state", "confirmed"},
                                             {"credits", 100}});
    settings.google_account = "google.user@example.com";
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    quiltarium::set_report_name("quiltarium-standin");
    // Read the options
    CLI::App app{"Account-service stand-in: Supabase Auth and the account function on loopback"};
    int port = 47443;
    int control_port = 47445;
    std::string cert = (default_certs_folder() / "standin.crt").string();
    std::string key = (default_certs_folder() / "standin.key").string();
    std::string prefix = QUILTARIUM_DEVICE_TOKEN_PREFIX;
    std::string publishable_key;
    std::string seed_file;
    std::string state_file;
    int website_port = -1;
    int provider_port = -1;
    app.add_option("--port", port, "HTTPS port of the account service (0: any free port)")
        ->check(CLI::Range(0, 65535))->capture_default_str();
    app.add_option("--control-port", control_port, "HTTP port of the control surface (0: any free port)")
        ->check(CLI::Range(0, 65535))->capture_default_str();
    app.add_option("--cert", cert, "PEM certificate chain")->capture_default_str();
    app.add_option("--key", key, "PEM private key")->capture_default_str();
    app.add_option("--prefix", prefix, "prefix of issued device credentials")->capture_default_str();
    app.add_option("--publishable-key", publishable_key, "the apikey every request must carry");
    app.add_option("--seed", seed_file, "JSON file of settings and accounts to start with");
    app.add_option("--state-file", state_file,
                   "file that keeps accounts, devices, labels, batch jobs and orders across restarts");
    app.add_option("--website-port", website_port, "HTTPS port of the website's pages (-1: not served)")
        ->check(CLI::Range(-1, 65535))->capture_default_str();
    app.add_option("--provider-port", provider_port,
                   "HTTP port of the payment provider's checkout (-1: not served)")
        ->check(CLI::Range(-1, 65535))->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    try {
        // Build the starting state from the defaults, the seed file and the options
        standin::Settings settings = default_settings(prefix);
        if (!seed_file.empty()) standin::apply_settings(settings, parse_json(read_file(seed_file)));
        if (!publishable_key.empty()) settings.publishable_key = publishable_key;
        std::optional<fs::path> state;
        if (!state_file.empty()) state = fs::absolute(state_file);
        standin::Standin stand_in(std::move(settings), state);

        // Keep the stop signals for sigwait below: block them before any thread starts
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        // Bind the account service (HTTPS) and the control surface (HTTP), loopback only
        for (const auto& file : {cert, key}) {
            if (!fs::is_regular_file(file)) {
                throw std::runtime_error("cannot read " + file + " (run scripts/setup to make the test certificates)");
            }
        }
        net::ServerOptions service_options;
        service_options.port = static_cast<std::uint16_t>(port);
        service_options.tls = net::TlsFiles{cert, key};
        net::HttpServer service(service_options, [&](net::Exchange& exchange) {
            standin::serve_exchange(exchange, [&](const standin::Incoming& r) { return stand_in.serve(r); });
        });
        net::ServerOptions control_options;
        control_options.port = static_cast<std::uint16_t>(control_port);
        net::HttpServer control(control_options, [&](net::Exchange& exchange) {
            standin::serve_exchange(exchange, [&](const standin::Incoming& r) { return stand_in.control(r); });
        });
        std::unique_ptr<net::HttpServer> website, provider;
        if (website_port >= 0) {
            net::ServerOptions options;
            options.port = static_cast<std::uint16_t>(website_port);
            options.methods = {"GET"};
            options.tls = net::TlsFiles{cert, key};
            website = std::make_unique<net::HttpServer>(options, [&](net::Exchange& exchange) {
                standin::serve_exchange(exchange, [&](const standin::Incoming& r) { return stand_in.website(r); });
            });
        }
        if (provider_port >= 0) {
            net::ServerOptions options;
            options.port = static_cast<std::uint16_t>(provider_port);
            provider = std::make_unique<net::HttpServer>(options, [&](net::Exchange& exchange) {
                standin::serve_exchange(exchange, [&](const standin::Incoming& r) { return stand_in.provider(r); });
            });
        }
        std::string service_url = "https://127.0.0.1:" + std::to_string(service.port());
        std::string control_url = "http://127.0.0.1:" + std::to_string(control.port());
        stand_in.set_addresses(service_url, control_url,
                               website ? "https://127.0.0.1:" + std::to_string(website->port()) : "",
                               provider ? "http://127.0.0.1:" + std::to_string(provider->port()) : "");

        // Serve each on its own thread
        std::vector<std::thread> threads;
        for (net::HttpServer* server : {&service, &control, website.get(), provider.get()}) {
            if (server) threads.emplace_back([server] { server->serve(); });
        }

        // Announce the addresses
        std::cout << "READY " << service_url << " " << control_url << std::endl;

        // Wait for SIGINT or SIGTERM, then stop accepting
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        for (net::HttpServer* server : {&service, &control, website.get(), provider.get()}) {
            if (server) server->stop();
        }
        for (std::thread& thread : threads) thread.join();
        for (net::HttpServer* server : {&service, &control, website.get(), provider.get()}) {
            if (server) server->close();
        }

        // Request threads may still be running: leave without running destructors
        std::fflush(stdout);
        std::_Exit(0);
    } catch (const std::exception& e) {
        quiltarium::report(e.what());
        quiltarium::flush_reports(std::chrono::seconds(2));
        return 1;
    }
}
