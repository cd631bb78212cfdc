// Pieces shared by the format readers and writers: a bounds-checked byte reader,
// little-endian appenders, the rounding of displacements and the thread palettes.
// Not part of the public interface.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "embroidery/embroidery.hpp"

namespace quiltarium::embroidery::detail {

[[noreturn]] void fail(std::string_view format, const std::string& reason);

// Reads little-endian numbers and strings from untrusted bytes. Every access is
// checked; running out of bytes throws FormatError naming the format and offset.
class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> data, std::string_view format, std::size_t pos = 0)
        : data_(data), format_(format), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    std::size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    void seek(std::size_t pos, std::string_view what) {
        if (pos > data_.size())
            fail(format_, std::string(what) + " at byte " + std::to_string(pos) + " lies past the end of the file (" +
                              std::to_string(data_.size()) + " bytes)");
        pos_ = pos;
    }
    void skip(std::size_t n, std::string_view what) { need(n, what), pos_ += n; }

    std::uint8_t u8(std::string_view what) {
        need(1, what);
        return data_[pos_++];
    }
    std::uint16_t u16(std::string_view what) {
        need(2, what);
        std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::int16_t s16(std::string_view what) { return static_cast<std::int16_t>(u16(what)); }
    std::uint32_t u32(std::string_view what) {
        need(4, what);
        std::uint32_t v = static_cast<std::uint32_t>(data_[pos_]) | (static_cast<std::uint32_t>(data_[pos_ + 1]) << 8) |
                          (static_cast<std::uint32_t>(data_[pos_ + 2]) << 16) |
                          (static_cast<std::uint32_t>(data_[pos_ + 3]) << 24);
        pos_ += 4;
        return v;
    }
    std::int32_t s32(std::string_view what) { return static_cast<std::int32_t>(u32(what)); }
    std::string text(std::size_t n, std::string_view what) {
        need(n, what);
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    // One length byte, then that many bytes.
    std::string pstring(std::string_view what) { return text(u8(what), what); }

private:
    void need(std::size_t n, std::string_view what) {
        if (remaining() < n)
            fail(format_, std::string(what) + " truncated at byte " + std::to_string(pos_) + " (file has " +
                              std::to_string(data_.size()) + " bytes)");
    }

    std::span<const std::uint8_t> data_;
    std::string_view format_;
    std::size_t pos_;
};

inline void put_u8(Bytes& out, unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void put_u16(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u24(Bytes& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u8(out, (v >> 16) & 0xFF);
}
inline void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
inline void put_s16(Bytes& out, int v) { put_u16(out, static_cast<std::uint16_t>(v)); }
inline void put_s32(Bytes& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }
inline void put_f32(Bytes& out, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(out, v);
}
inline void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void patch_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The largest displacement any writer accepts; anything beyond is refused before
// it reaches an integer conversion.
inline constexpr double MAX_DISPLACEMENT = 1'000'000'000.0;

// A record's displacement from the written needle position: the target minus the
// position, rounded to the nearest integer with halves to even. The writers keep
// the written position as the sum of the displacements already emitted, so that
// fractional coordinates cannot accumulate drift.
// Nearest integer, halves to even, for |v| well inside the range of long long.
// By hand: nearbyint saves and restores the floating-point environment on every
// call, which costs more than encoding the whole record.
inline long long round_half_even(double v) {
    auto whole = static_cast<long long>(v);  // toward zero
    double rest = v - static_cast<double>(whole);
    if (rest == 0) return whole;
    double magnitude = std::fabs(rest);
    if (magnitude > 0.5 || (magnitude == 0.5 && whole % 2 != 0)) return whole + (rest < 0 ? -1 : 1);
    return whole;
}

struct Displacement {
    long long dx = 0;
    long long dy = 0;
    bool zero() const { return dx == 0 && dy == 0; }
};

class WritePosition {
public:
    explicit WritePosition(std::string_view format) : format_(format) {}
    // Displacement to `s`, not yet applied. `flip_y` negates dy for formats whose
    // y axis points up.
    Displacement to(const Stitch& s, std::size_t index) const {
        return {axis(s.x, x_, index), axis(s.y, y_, index)};
    }
    void advance(const Displacement& d) {
        x_ += d.dx;
        y_ += d.dy;
    }
    long long x() const { return x_; }
    long long y() const { return y_; }

private:
    long long axis(double target, long long at, std::size_t index) const {
        double d = target - static_cast<double>(at);
        if (!(std::fabs(d) <= MAX_DISPLACEMENT))  // also NaN
            fail(format_, "record " + std::to_string(index) + " has a coordinate that is not a usable number");
        return round_half_even(d);
    }
    std::string_view format_;
    long long x_ = 0;
    long long y_ = 0;
};

inline std::uint32_t command_of(const Stitch& s) { return s.command & COMMAND_MASK; }

std::string command_name(std::uint32_t command);

// Bounds of the needle positions a pattern visits, starting at the origin.
struct Extents {
    long long min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// ---- Palettes ---------------------------------------------------------------

struct PaletteEntry {
    std::uint32_t rgb;
    const char* name;
    const char* catalog;
};

// Janome: 79 entries, index 0 a placeholder. PEC: 65 entries, index 0 a placeholder.
std::span<const PaletteEntry> jef_palette();
std::span<const PaletteEntry> pec_palette();

// Red-mean weighted RGB distance, integer arithmetic.
long long color_distance(std::uint32_t a, std::uint32_t b);

// Nearest palette index in [first, last] for `rgb`; on a tie the later index wins.
// `excluded` (may be empty) marks indices that must not be chosen.
int nearest_index(std::span<const PaletteEntry> palette, std::uint32_t rgb, int first, int last,
                  std::span<const bool> excluded = {});

// ---- Colour blocks ----------------------------------------------------------

// A palette format keeps one colour-list entry per colour block. Block 0 starts
// with the pattern; each colour change starts a block with the next thread of the
// thread list; each stop starts a block with the same thread. With
// `keep_unused_threads`, threads beyond the last block follow as further entries,
// so that a format whose colour list is its only thread list (JEF, PEC) keeps the
// whole list through a round trip.
struct ColorBlock {
    int thread = 0;       // index into the pattern's threads (or a default colour)
    bool stop = false;    // the block was started by a stop
};
std::vector<ColorBlock> color_blocks(const Pattern& pattern, bool keep_unused_threads);

// Colour of thread index `i` of a pattern, cycling when the list is short and
// falling back to a fixed sequence of distinct colours when there are no threads.
std::uint32_t thread_color(const Pattern& pattern, int i);

// ---- Stitch records as read ------------------------------------------------

// Where a reader puts the stitch records it decodes, in order: the pattern's own
// list, or a consumer that takes them a batch at a time and keeps none. Records
// are gathered in a small batch either way, which keeps push() small enough to be
// inlined into the readers' loops. The reader calls finish() once after its last
// record.
class RecordSink {
public:
    explicit RecordSink(std::vector<Stitch>& list) : list_(&list) {}
    explicit RecordSink(StitchConsumer& consumer) : consumer_(&consumer) {}
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;

    // Room for `n` more records where they are kept.
    void reserve(std::size_t n) {
        if (list_) list_->reserve(list_->size() + held_ + n);
    }
    void push(double x, double y, std::uint32_t command) {
        ++count_;
        if (command == COLOR_CHANGE) ++color_changes_;
        batch_[held_++] = {x, y, command};
        if (held_ == BATCH) flush();
    }
    void finish() {
        if (held_ > 0) flush();
    }
    // Records pushed so far, and how many of them were colour changes.
    std::size_t count() const { return count_; }
    std::size_t color_changes() const { return color_changes_; }

private:
    static constexpr std::size_t BATCH = 512;
    // Out of line, so that push() stays small enough to be inlined.
    [[gnu::noinline]] void flush() {
        if (list_) list_->insert(list_->end(), batch_, batch_ + held_);
        else consumer_->take(std::span<const Stitch>(batch_, held_));
        held_ = 0;
    }
    std::vector<Stitch>* list_ = nullptr;
    StitchConsumer* consumer_ = nullptr;
    std::size_t count_ = 0;
    std::size_t color_changes_ = 0;
    std::size_t held_ = 0;
    Stitch batch_[BATCH];
};

// ---- Per-format entry points ------------------------------------------------

// Each reader puts the stitch records into `records` (not into the pattern's list)
// and calls its finish().
Pattern read_dst(std::span<const std::uint8_t> data, RecordSink& records);
Pattern read_exp(std::span<const std::uint8_t> data, RecordSink& records);
Pattern read_jef(std::span<const std::uint8_t> data, RecordSink& records);
Pattern read_pec(std::span<const std::uint8_t> data, RecordSink& records);
Pattern read_pes(std::span<const std::uint8_t> data, RecordSink& records);

void write_dst(const Pattern& pattern, Bytes& out);
void write_exp(const Pattern& pattern, Bytes& out);
void write_jef(const Pattern& pattern, Bytes& out);
void write_pec(const Pattern& pattern, Bytes& out, const PecStitchEncoder& encoder);
void write_pes(const Pattern& pattern, Bytes& out, const PecStitchEncoder& encoder);

// The PEC section (from `LA:` to the end of the thumbnails) shared by PEC and PES.
// Reading puts the stitch records (with the closing END) into `records` and
// returns the colour-index list; the label goes to metadata "name".
std::vector<std::uint8_t> read_pec_section(std::span<const std::uint8_t> data, std::size_t start,
                                           std::string_view format, Pattern& pattern, RecordSink& records);
// Writing returns the palette index of every colour-list entry written.
struct PecColors {
    std::vector<std::uint8_t> indices;    // PEC palette index per colour-list entry
    std::vector<std::uint32_t> colors;    // thread colour per entry (0xRRGGBB)
};
PecColors pec_colors(const Pattern& pattern, const std::vector<ColorBlock>& blocks, std::string_view format);
void write_pec_section(const Pattern& pattern, const PecColors& colors, Bytes& out,
                       const PecStitchEncoder& encoder, std::string_view format);

// Thread list from PEC colour indices alone (palette colours).
Thread pec_palette_thread(std::uint8_t index);

// Labels and header strings: printable single-byte text, at most `limit` bytes.
std::string header_text(std::string_view s, std::size_t limit);
std::string trim(std::string_view s);

}  // namespace quiltarium::embroidery::detail
