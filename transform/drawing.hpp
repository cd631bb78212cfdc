// Drawings of design files for the organizer page: what our embroidery reader
// makes of a file, as colour blocks of needle positions the page draws as lines,
// with the design's figures. The page draws its pictures from these, so that a
// picture shows exactly what a rotation reads.
//
// The body of the loopback API's route POST /drawing lives here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::rotation_service048 {

// Records a drawing carries at most. Up to this many (and every design the
// rotation accepts has fewer) the drawing holds every record of the file as read;
// a design with more is reduced to what shows on a picture (see Drawing::reduced),
// so that the answer for the largest design (about 2.7 million records in 8 MB)
// stays a few megabytes.
inline constexpr std::size_t MAX_DRAWN_RECORDS = 500'000;

// One colour block: the records from a colour change (or the start) up to the
// next colour change, each a needle position (whole 0.1 mm, y downward) and a
// letter for its command:
//   s stitch  j jump  t trim  p stop  c colour change  e end
//   m sequin mode  q sequin eject
// A stitch is a line from the position before it; every other record moves the
// needle without drawing.
struct DrawnBlock {
    // 0xRRGGBB of the block's thread as the reader gives it; nullopt when the
    // file names no thread for the block (the page then chooses one).
    std::optional<std::uint32_t> color;
    std::string commands;
    std::vector<std::int64_t> points;  // x0, y0, x1, y1, ...
};

struct Drawing {
    std::string format;          // lower case
    int version = 0;             // the reader's format version (PES), else 0
    bool colors_approximate = false;  // as the rotation judges the colours
    // Of the whole file, reduced or not: the stitch records, the colour blocks
    // that hold stitches, and the extent of the stitches (all 0 without any).
    std::int64_t stitches = 0;
    std::int64_t colors = 0;
    std::int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    std::size_t records = 0;     // records the reader read, END included
    // True when the blocks hold fewer records than the file: stitches that only
    // go over what earlier stitches of the same block already drew on a grid of
    // 1024 cells across the design are left out, a run of moves becomes its last
    // move, and blocks left without stitches go. Never more than the limit.
    bool reduced = false;
    std::vector<DrawnBlock> blocks;
};

// The drawing of the file `data` of `format` (any letter case). Throws
// UserError("Invalid file size") for no bytes, and UserError with the reader's
// own message for bytes the reader refuses (the message the rotation's reader
// gives for the same file).
Drawing drawing(std::span<const std::uint8_t> data, std::string_view format,
                std::size_t max_records = MAX_DRAWN_RECORDS);

// The drawing as the route's JSON text:
//   {"format", "version", "colorsApproximate", "records", "reduced",
//    "figures": {"stitches", "colors", "minX", "minY", "maxX", "maxY", "width", "height"},
//    "blocks": [{"color": 0xRRGGBB or null, "commands": letters, "points": [x, y, ...]}]}
std::string drawing_text(const Drawing& drawing);

// The body of POST /drawing: members taken in the order data (strict Base64),
// format, as /rotate takes them. Answers drawing_text of the file. Refuses as
// drawing() does and as /rotate refuses a Base64 text. Takes the rotation lock
// (one design in memory at a time), never the bridge lock.
JsonText drawing_route(json::value&& body);

}  // namespace quiltarium::rotation_service048
