// Right-angle rotation and horizontal mirroring of embroidery design files, the
// exact PEC stitch-block encoder the rotation writes PEC and PES files with, the
// loopback route POST /rotate and the standalone rotation service.
//
// A rotation works on bytes in memory and fails closed: the new file is returned
// only after it has been read back and found to carry exactly the transformed
// stitches and machine commands and exactly the input's thread colours.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/common.hpp"
#include "embroidery/embroidery.hpp"
#include "net/net.hpp"

namespace quiltarium::rotation_service048 {

// The formats that can be transformed, by lower-case name.
inline constexpr std::array<std::string_view, 5> FORMATS = {"dst", "exp", "jef", "pec", "pes"};

// The rotation lock: one per process, not re-entrant. Held by every rotation from
// the first read of the input to the return of the result, so that rotations never
// overlap.
extern std::mutex LOCK;

// Test seam: told when a rotation starts waiting for LOCK, has taken it, and is
// about to release it. Called on the rotating thread; empty by default.
enum class LockEvent { waiting, acquired, released };
using LockObserver = std::function<void(LockEvent)>;
void set_lock_observer(LockObserver observer);

// One entry of a normalised command list: coordinates rounded to 5 decimal places
// (ties to even), and the command (command word AND the command mask).
struct Command {
    double x = 0;
    double y = 0;
    std::uint32_t command = 0;
    friend bool operator==(const Command&, const Command&) = default;
};

// Rounds to 5 decimal places, an exact tie going to the even digit. The tie is
// judged on the exact binary value of `value`, not on value * 1e5 computed in
// floating point (0.000025 is stored a little above ...025 and rounds up).
double round5(double value);

// The normalised command list of a pattern, in stitch-list order. With
// `skip_zero_jumps`, a jump to exactly the last position reached (starting at
// (0, 0)) is left out.
std::vector<Command> commands(const embroidery::Pattern& pattern, bool skip_zero_jumps);

// The colour list of a pattern: each thread's colour AND 0xFFFFFF, in thread-list
// order. Bits above the low 24 are not part of the colour.
std::vector<std::uint32_t> colours(const embroidery::Pattern& pattern);

// Turns the file `data` of `format` (any letter case) by `turns` quarter turns and,
// when `mirror_x` is true, mirrors it horizontally; returns the new file's bytes.
// `turns` must be a JSON integer 0..3 (a boolean is not an integer) and `mirror_x`
// a JSON boolean. Throws UserError with the refusal's message; a failure of the
// reader/writer itself comes through as embroidery::FormatError.
embroidery::Bytes rotate(std::span<const std::uint8_t> data, std::string_view format,
                         const json::value& turns, const json::value& mirror_x = json::value(false));

// The exact PEC stitch-block encoder: writes the pattern's machine commands one for
// one through the PEC writer's emitters and refuses (UserError) what the block
// cannot carry exactly. Has the shape of embroidery::PecStitchEncoder.
void pec_exact(const embroidery::Pattern& pattern, embroidery::Bytes& out);

// The body of POST /rotate: members taken in the order data (strict Base64),
// format, turns, mirrorX (false when absent). Answers {"data": Base64, "sha256":
// lower-case hex}. Throws UserError, MissingMember, WrongType, or the reader's
// embroidery::FormatError. Takes the rotation lock only, never the bridge lock.
json::value rotate_route(const json::value& body);
// The same for a body the caller gives up: its Base64 text is freed once decoded.
json::value rotate_route(json::value&& body);

// Makes the process keep the memory one rotation frees for the next one, in one
// heap shared by all threads, instead of handing it back to the system. A
// 250,000-record rotation allocates some 40 MB in large blocks; returned and
// faulted in again on every call, those pages cost more than the rotation itself
// (a fourfold difference on this project's Linux machines). The price is that the
// process stays at its peak size (about 40 MB) once it has rotated a large design.
// Call once at start-up, before any thread; a no-op where the C library offers no
// such settings.
void retain_freed_memory();

// ---- The standalone rotation service ------------------------------------------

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
