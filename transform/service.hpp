// The standalone rotation service: the rotation alone, over HTTP/1.0 on the
// loopback address, for the organizer page served from http://127.0.0.1:4210.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "net/net.hpp"

namespace quiltarium::rotation_service048 {

// It listens on 127.0.0.1:4214 and serves the page from http://127.0.0.1:4210.
inline constexpr std::uint16_t STANDALONE_PORT = 4214;
inline constexpr std::string_view STANDALONE_ORIGIN = "http://127.0.0.1:4210";

// Answers one request of the standalone service bound to `port`: the expected Host
// header is "127.0.0.1:<port>".
void handle_standalone(net::Exchange& exchange, std::uint16_t port);

// The standalone service's HTTP server bound to 127.0.0.1:`port` (0 lets the system
// pick; the Host check follows the port actually bound). Not yet serving.
std::unique_ptr<net::HttpServer> make_standalone_server(std::uint16_t port = STANDALONE_PORT);

}  // namespace quiltarium::rotation_service048
