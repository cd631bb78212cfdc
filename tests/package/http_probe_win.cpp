// One HTTP exchange with a loopback service, made from a Windows process: the
// Windows service answers only processes of its own user on this machine, so the
// package test (tests/package/packages.test.mjs) talks to the Windows package
// under Wine through this program.
//
//   package_http_probe GET|POST PORT TARGET [JSON_BODY]
//
// A POST carries the service page's origin and the JSON content type. Writes the
// status code on the first line of standard output, then the body as received;
// exits with status 1, the reason on standard error, when there is no answer.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "package_http_probe: %s (%d)\n", what.c_str(), ::WSAGetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 4 || argc > 5) {
        std::fputs("usage: package_http_probe GET|POST PORT TARGET [JSON_BODY]\n", stderr);
        return 2;
    }
    const std::string method = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string target = argv[3];
    const std::string host = "127.0.0.1:" + std::to_string(port);

    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (argc == 5) {
        const std::string body = argv[4];
        request += "Origin: http://" + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        request += "\r\n";
    }

    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("no sockets");
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail("no socket");
    const DWORD wait_ms = 120000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("cannot connect");
    for (std::size_t sent = 0; sent < request.size();) {
        const int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) return fail("cannot send");
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    for (;;) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0) return fail("the answer broke off after " + std::to_string(answer.size()) + " bytes");
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::closesocket(s);

    const std::size_t head_end = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || answer.size() < 12 || head_end == std::string::npos)
        return fail("not an HTTP answer: " + answer.substr(0, 80));
    const std::string out = answer.substr(9, 3) + "\n" + answer.substr(head_end + 4);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
