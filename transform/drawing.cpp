// Drawings of design files: the reader's records grouped into colour blocks, with
// the figures of the whole design, and the body of POST /drawing.
#include "transform/drawing.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <boost/json.hpp>

#include "embroidery/embroidery.hpp"
#include "transform/rotate_route.hpp"
#include "transform/transform.hpp"

namespace quiltarium::rotation_service048 {

namespace {

namespace emb = embroidery;

char letter(std::uint32_t command) {
    switch (command & emb::COMMAND_MASK) {
        case emb::STITCH: return 's';
        case emb::JUMP: return 'j';
        case emb::TRIM: return 't';
        case emb::STOP: return 'p';
        case emb::COLOR_CHANGE: return 'c';
        case emb::END: return 'e';
        case emb::SEQUIN_MODE: return 'm';
        case emb::SEQUIN_EJECT: return 'q';
        default: return 'j';  // no command the reader gives; drawn as a move
    }
}

// Whole 0.1 mm: every position the five formats store is one already.
std::int64_t whole(double value) {
    if (!std::isfinite(value)) return 0;
    return std::llround(std::clamp(value, -9.0e15, 9.0e15));
}

bool is_stitch(const emb::Stitch& record) { return (record.command & emb::COMMAND_MASK) == emb::STITCH; }
bool is_colour_change(const emb::Stitch& record) {
    return (record.command & emb::COMMAND_MASK) == emb::COLOR_CHANGE;
}

// The figures of the whole design: stitch count, blocks holding stitches, and
// the extent of the stitches.
void add_figures(const emb::Pattern& pattern, Drawing& out) {
    bool block_has_stitch = false, any = false;
    for (const emb::Stitch& record : pattern.stitches) {
        if (is_colour_change(record)) {
            block_has_stitch = false;
        } else if (is_stitch(record)) {
            ++out.stitches;
            if (!block_has_stitch) ++out.colors;
            block_has_stitch = true;
            const std::int64_t x = whole(record.x), y = whole(record.y);
            if (!any || x < out.min_x) out.min_x = x;
            if (!any || y < out.min_y) out.min_y = y;
            if (!any || x > out.max_x) out.max_x = x;
            if (!any || y > out.max_y) out.max_y = y;
            any = true;
        }
    }
}

// Builds the blocks. The block after the i-th colour change takes thread i, the
// block before the first takes thread 0, where the reader names one.
class BlockWriter {
public:
    BlockWriter(const emb::Pattern& pattern, Drawing& out) : pattern_(pattern), out_(out) {}

    // A colour change: what follows goes into the next thread's block.
    void colour_change() { colour_changes(1); }
    // `count` colour changes at once: the blocks between them stay empty and are
    // left out.
    void colour_changes(std::size_t count) {
        changes_ += count;
        start_block(changes_);
    }
    void add(char command, std::int64_t x, std::int64_t y) {
        if (out_.blocks.empty()) start_block(0);
        DrawnBlock& block = out_.blocks.back();
        block.commands.push_back(command);
        block.points.push_back(x);
        block.points.push_back(y);
        ++written_;
    }
    std::size_t written() const { return written_; }

private:
    void start_block(std::size_t thread) {
        DrawnBlock block;
        if (thread < pattern_.threads.size()) block.color = pattern_.threads[thread].color & 0xFFFFFF;
        out_.blocks.push_back(std::move(block));
    }

    const emb::Pattern& pattern_;
    Drawing& out_;
    std::size_t changes_ = 0;
    std::size_t written_ = 0;
};

void add_every_record(const emb::Pattern& pattern, Drawing& out) {
    BlockWriter blocks(pattern, out);
    for (const emb::Stitch& record : pattern.stitches) {
        if (is_colour_change(record)) blocks.colour_change();
        blocks.add(letter(record.command), whole(record.x), whole(record.y));
    }
}

// A grid of cells across the design's stitches that remembers which block drew
// last in each cell.
class CoverGrid {
public:
    static constexpr int SIZE = 1024;

    explicit CoverGrid(const Drawing& figures)
        : min_x_(static_cast<double>(figures.min_x)),
          min_y_(static_cast<double>(figures.min_y)),
          cells_(static_cast<std::size_t>(SIZE) * SIZE, 0) {
        const double span = static_cast<double>(std::max({figures.max_x - figures.min_x, figures.max_y - figures.min_y,
                                                          std::int64_t{1}}));
        scale_ = (SIZE - 1) / span;
    }

    // Marks the cells of the line from (x0, y0) to (x1, y1) as drawn by `block`
    // (counted from 1); true when one of them was not already.
    bool draw(double x0, double y0, double x1, double y1, std::uint32_t block) {
        const double cx0 = cell(x0, min_x_), cy0 = cell(y0, min_y_);
        const double cx1 = cell(x1, min_x_), cy1 = cell(y1, min_y_);
        const int steps = static_cast<int>(std::max(std::fabs(cx1 - cx0), std::fabs(cy1 - cy0))) + 1;
        bool changed = false;
        for (int i = 0; i <= steps; ++i) {
            const double t = static_cast<double>(i) / steps;
            const auto cx = static_cast<std::size_t>(cx0 + (cx1 - cx0) * t);
            const auto cy = static_cast<std::size_t>(cy0 + (cy1 - cy0) * t);
            std::uint32_t& owner = cells_[cy * SIZE + cx];
            if (owner != block) {
                owner = block;
                changed = true;
            }
        }
        return changed;
    }

private:
    double cell(double value, double origin) const {
        return std::clamp((value - origin) * scale_, 0.0, static_cast<double>(SIZE - 1));
    }

    double min_x_, min_y_, scale_ = 1;
    std::vector<std::uint32_t> cells_;
};

// The reduced blocks: a stitch is kept when its line reaches a cell that this
// block has not drawn last; a kept stitch after left-out ones is preceded by a
// move to the position it starts from; a run of moves is its last move; a block
// is started (with its colour change) only for a kept stitch. Stops before
// `limit` records.
void add_reduced(const emb::Pattern& pattern, Drawing& out, std::size_t limit) {
    CoverGrid grid(out);
    BlockWriter blocks(pattern, out);
    std::uint32_t block = 1;
    double x = 0, y = 0;             // the needle before the current record
    bool at_last_written = true;     // the needle is where the last written record left it
    emb::Stitch move;                // a move not written yet, when `moved`
    bool moved = false;
    emb::Stitch change;              // the last colour change not written yet
    std::size_t changes = 0;         // colour changes not written yet
    for (const emb::Stitch& record : pattern.stitches) {
        if (is_colour_change(record)) {
            ++block;
            ++changes;
            change = record;
            moved = false;
            at_last_written = false;
        } else if (!is_stitch(record)) {
            move = record;
            moved = true;
        } else if (grid.draw(x, y, record.x, record.y, block)) {
            if (blocks.written() + 4 > limit) break;
            if (changes) {
                blocks.colour_changes(changes);
                blocks.add('c', whole(change.x), whole(change.y));
                at_last_written = !moved && change.x == x && change.y == y;
                changes = 0;
            }
            if (moved) {
                blocks.add(letter(move.command), whole(move.x), whole(move.y));
            } else if (!at_last_written) {
                blocks.add('j', whole(x), whole(y));
            }
            blocks.add('s', whole(record.x), whole(record.y));
            moved = false;
            at_last_written = true;
        } else {
            at_last_written = false;
            moved = false;
        }
        x = record.x;
        y = record.y;
    }
}

}  // namespace

Drawing drawing(std::span<const std::uint8_t> data, std::string_view format, std::size_t max_records) {
    if (data.empty()) throw UserError("Invalid file size");
    std::string name(format);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    Drawing out;
    out.format = name;
    // One design in memory at a time, and never beside a rotation: the largest
    // reads take about 65 MB each.
    const std::lock_guard held(LOCK);
    emb::Pattern pattern;
    try {
        pattern = emb::read(name, data);
    } catch (const emb::FormatError& refusal) {
        throw UserError(refusal.what());
    }
    out.version = pattern.format_version;
    out.colors_approximate = colours_approximated(name, pattern);
    out.records = pattern.stitches.size();
    add_figures(pattern, out);
    if (pattern.stitches.size() <= max_records) {
        add_every_record(pattern, out);
    } else {
        out.reduced = true;
        add_reduced(pattern, out, max_records);
    }
    return out;
}

std::string drawing_text(const Drawing& drawing) {
    std::size_t records = 0;
    for (const DrawnBlock& block : drawing.blocks) records += block.commands.size();
    JsonWriter out;
    out.reserve(256 + records * 16);
    out.begin_object();
    out.key("format");
    out.string(drawing.format);
    out.key("version");
    out.integer(drawing.version);
    out.key("colorsApproximate");
    out.boolean(drawing.colors_approximate);
    out.key("records");
    out.unsigned_integer(drawing.records);
    out.key("reduced");
    out.boolean(drawing.reduced);
    out.key("figures");
    out.begin_object();
    const std::pair<const char*, std::int64_t> figures[] = {
        {"stitches", drawing.stitches}, {"colors", drawing.colors},
        {"minX", drawing.min_x},        {"minY", drawing.min_y},
        {"maxX", drawing.max_x},        {"maxY", drawing.max_y},
        {"width", drawing.max_x - drawing.min_x}, {"height", drawing.max_y - drawing.min_y},
    };
    for (const auto& [key, number] : figures) {
        out.key(key);
        out.integer(number);
    }
    out.end_object();
    out.key("blocks");
    out.begin_array();
    for (const DrawnBlock& block : drawing.blocks) {
        out.begin_object();
        out.key("color");
        if (block.color) out.unsigned_integer(*block.color);
        else out.null();
        out.key("commands");
        out.string(block.commands);
        out.key("points");
        out.begin_array();
        for (std::int64_t number : block.points) out.integer(number);
        out.end_array();
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return out.take();
}

JsonText drawing_route(json::value&& body) {
    // Members are taken in this order: data, format.
    const std::span<const std::uint8_t> data = design_decoded_in_place(body);
    const std::string_view format = as_text(require(body, "format"), "format");
    return JsonText{drawing_text(drawing(data, format))};
}

}  // namespace quiltarium::rotation_service048
