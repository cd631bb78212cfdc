// quiltarium-bench-net-health PORT: the HTTP server core alone, answering GET /health
// like the service does (same headers, same body), for measuring the core apart from
// the routes. Prints READY once listening and stops when standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "net/net.hpp"

using namespace quiltarium;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    net::ServerOptions options;
    options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    // The service's listener.
    options.accept_on_first_bytes = true;
    net::HttpServer server(options, [](net::Exchange& exchange) {
        if (exchange.request().target != "/health") {
            exchange.send(net::standard_error(404));
            return;
        }
        net::Response response;
        response.headers = {{"Content-Type", "application/json"},
                            {"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"}};
        response.body = "{\"version\": \"supabase-073\"}";
        exchange.send(response);
    });
    // Stop when standard input ends.
    std::thread watcher([&server] {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        server.stop();
    });
    watcher.detach();
    std::cout << "READY" << std::endl;
    server.serve();
    server.close();
    std::fflush(nullptr);
    std::quick_exit(0);
}
