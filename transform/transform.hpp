// Right-angle rotation and horizontal mirroring of embroidery design files, and
// the exact PEC stitch-block encoder the rotation writes PEC and PES files with.
// The HTTP sides live beside it: transform/rotate_route.hpp (the body of POST
// /rotate) and transform/service.hpp (the standalone rotation service); the
// drawings the page's pictures come from (POST /drawing) in transform/drawing.hpp.
//
// A rotation works on bytes in memory and fails closed: the new file is returned
// only after it has been read back and found to carry exactly the transformed
// stitches and machine commands and exactly the input's thread colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "embroidery/embroidery.hpp"
// Allocator settings: programs that still reach them through this header.

namespace quiltarium::rotation_service048 {

// The formats that can be transformed, by lower-case name.
inline constexpr std::array<std::string_view, 5> FORMATS = {"dst", "exp", "jef", "pec", "pes"};

// The largest input file a rotation takes, in bytes. The organizer page states the
// same limit on the designs it cannot send: the build reads it from this line.
inline constexpr std::size_t MAX_INPUT_BYTES = 8'388'608;

// The rotation lock: one per process, not re-entrant. Held by every rotation from
// the first read of the input to the return of the result, so that rotations never
// overlap.
extern std::mutex LOCK;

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

// Whether the thread colours the reader gave `pattern` (read from a file of the
// lower-case `format`) are palette approximations of the user's threads: PES
// version 5 and later whose RGB thread list the reader could not use. A rotation
// refuses such a file; the page says so beside its picture.
bool colours_approximated(std::string_view format, const embroidery::Pattern& pattern);

// Refuses (UserError) a format that cannot be transformed; any letter case.
void check_format(std::string_view format);

// Turns the file `data` of `format` (any letter case) by `turns` quarter turns
// (0..3) and, when `mirror_x` is true, mirrors it horizontally; returns the new
// file's bytes. Zero turns without a mirror is refused like a count out of range.
// Throws UserError with the refusal's message; a failure of the reader/writer
// itself comes through as embroidery::FormatError.
embroidery::Bytes rotate(std::span<const std::uint8_t> data, std::string_view format, int turns,
                         bool mirror_x = false);

// The exact PEC stitch-block encoder: writes the pattern's machine commands one for
// one through the PEC writer's emitters and refuses (UserError) what the block
// cannot carry exactly. Has the shape of embroidery::PecStitchEncoder.
void pec_exact(const embroidery::Pattern& pattern, embroidery::Bytes& out);

}  // namespace quiltarium::rotation_service048
