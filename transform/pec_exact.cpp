// The exact PEC stitch-block encoder used when a rotation writes PEC or PES.
//
// Unlike the writer's own encoder it never splits, merges or adds a record: each
// machine command of the pattern becomes one record, in order. The one merge is the
// trim: PEC has no trim of its own, only "trim, then move" (a trim-jump), so a trim
// and the jump after it become one trim-jump, and a trim before anything else
// becomes a trim-jump of no length ahead of it. What the block cannot carry one for
// one is refused, never approximated; the rotation reads the file back anyway.
#include "transform/transform.hpp"
#include "common/errors.hpp"

#include <cmath>
#include <limits>

namespace quiltarium::rotation_service048 {
namespace {

namespace emb = embroidery;

// Rounds a displacement to the nearest integer, an exact half going to the even
// one (0.5 -> 0, 1.5 -> 2, -2.5 -> -2), whatever the floating-point rounding mode.
// Values no PEC record can hold (and NaN) become a sentinel far out of range, so
// that a trim or colour change is refused as moving and an emitter refuses a stitch.
int displacement(double delta) {
    constexpr int out_of_range = std::numeric_limits<int>::max() / 2;
    if (!(std::fabs(delta) < 1e9)) return delta < 0 ? -out_of_range : out_of_range;
    // Whole numbers (every displacement between the coordinates the formats store)
    // need no rounding; the conversion is exact within the range above.
    const auto whole = static_cast<int>(delta);
    if (static_cast<double>(whole) == delta) return whole;
    const double floor = std::floor(delta);
    const double fraction = delta - floor;  // exact for doubles
    double rounded = floor;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1;
    return static_cast<int>(rounded);
}

}  // namespace

void pec_exact(const embroidery::Pattern& pattern, embroidery::Bytes& out) {
    // The current position is always the exact coordinates of the last record that
    // set it, never the sum of the rounded displacements written so far.
    double x = 0, y = 0;
    bool first_colour_byte = true;  // PEC alternates 0x02, 0x01, 0x02, ... from the first change
    bool pending_trim = false;

    for (const emb::Stitch& stitch : pattern.stitches) {
        const std::uint32_t command = stitch.command & emb::COMMAND_MASK;
        const int dx = displacement(stitch.x - x);
        const int dy = displacement(stitch.y - y);

        if (command == emb::TRIM) {
            if (dx != 0 || dy != 0) throw UserError("Moving trim is unsupported");
            pending_trim = true;  // the position stays
            continue;
        }
        if (pending_trim) {
            pending_trim = false;
            if (command == emb::JUMP) {
                emb::pec::emit_trim_jump(out, dx, dy);
                x = stitch.x;
                y = stitch.y;
                continue;
            }
            emb::pec::emit_trim_jump(out, 0, 0);
        }

        switch (command) {
        case emb::STITCH:
            emb::pec::emit_stitch(out, dx, dy);
            break;
        case emb::JUMP:
            emb::pec::emit_jump(out, dx, dy);
            break;
        case emb::COLOR_CHANGE:
            // A PEC colour change "FE B0 xx" carries no displacement.
            if (dx != 0 || dy != 0) throw UserError("Moving color change is unsupported");
            out.push_back(0xFE);
            out.push_back(0xB0);
            out.push_back(first_colour_byte ? 0x02 : 0x01);
            first_colour_byte = !first_colour_byte;
            break;
        case emb::END:
            out.push_back(0xFF);
            out.push_back(0x00);
            return;  // records after the end are not looked at
        default:
            throw UserError("Unsupported machine command");
        }
        x = stitch.x;
        y = stitch.y;
    }
}

}  // namespace quiltarium::rotation_service048
