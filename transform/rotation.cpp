// Right-angle rotation and horizontal mirroring of a design file in memory.
//
// The rotation fails closed: the transformed pattern is written, the written bytes
// are read back, and the result is returned only when the read-back command list
// equals the expected one and the thread colours equal the input's. The user's file
// is never written to; on any refusal no bytes leave this function.
#include "transform/transform.hpp"
#include "common/errors.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include <boost/json.hpp>

#include "transform/detail/lock_observer.hpp"

namespace quiltarium::rotation_service048 {

std::mutex LOCK;

namespace {

namespace emb = embroidery;

constexpr std::size_t MAX_STITCH_RECORDS = 250'000;
constexpr double MAX_COORDINATE = 20'000;

// Observer of the rotation lock; a shared_ptr so that replacing it while a
// rotation runs cannot pull the function out from under the caller.
std::shared_ptr<const LockObserver> lock_observer;
std::mutex lock_observer_guard;  // guards lock_observer (the pointer, not the call)

void notify(LockEvent event) {
    std::shared_ptr<const LockObserver> observer;
    {
        std::lock_guard guard(lock_observer_guard);
        observer = lock_observer;
    }
    if (observer && *observer) (*observer)(event);
}

// Holds LOCK for one rotation and reports its three moments to the observer.
class RotationLock {
public:
    RotationLock() {
        notify(LockEvent::waiting);
        LOCK.lock();
        notify(LockEvent::acquired);
    }
    ~RotationLock() {
        // Report before unlocking, so that "released" is always seen before the
        // next rotation's "acquired".
        notify(LockEvent::released);
        LOCK.unlock();
    }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;
};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_transformable(std::string_view format) {
    for (std::string_view name : FORMATS)
        if (name == format) return true;
    return false;
}

void check_turns(int turns, bool mirror) {
    if (turns < 0 || turns > 3 || (turns == 0 && !mirror))
        throw UserError("Choose a right-angle rotation or horizontal mirror");
}

// Walks the records of a pattern that make up its normalised command list, so
// that two lists can be compared without building either (one pass, no
// allocation).
class CommandCursor {
public:
    CommandCursor(const emb::Pattern& pattern, bool skip_zero_jumps)
        : it_(pattern.stitches.begin()), end_(pattern.stitches.end()), skip_(skip_zero_jumps) {}

    // The next record that has an entry in the list, or nullptr at the end.
    const emb::Stitch* next() {
        for (; it_ != end_; ++it_) {
            const emb::Stitch& stitch = *it_;
            if (skip_ && (stitch.command & emb::COMMAND_MASK) == emb::JUMP && stitch.x == last_x_ &&
                stitch.y == last_y_)
                continue;
            last_x_ = stitch.x;
            last_y_ = stitch.y;
            ++it_;
            return &stitch;
        }
        return nullptr;
    }

private:
    std::vector<emb::Stitch>::const_iterator it_, end_;
    bool skip_;
    double last_x_ = 0, last_y_ = 0;
};

// Equal after rounding to 5 decimal places; equal values need no rounding.
bool same_rounded(double a, double b) { return a == b || round5(a) == round5(b); }

bool same_entry(const emb::Stitch& a, const emb::Stitch& b) {
    return (a.command & emb::COMMAND_MASK) == (b.command & emb::COMMAND_MASK) && same_rounded(a.x, b.x) &&
           same_rounded(a.y, b.y);
}

// Compares the records of a read-back, as the reader hands them over, with the
// normalised command list of the expected pattern: the same length and equal
// triples at every place. Neither list is built and the read-back keeps no
// records. After a difference the rest is still taken (and ignored), so that the
// reader goes on to the end and fails there exactly as a full read would.
class ReadBackComparison final : public emb::StitchConsumer {
public:
    ReadBackComparison(const emb::Pattern& expected, bool skip_zero_jumps)
        : expected_(expected, skip_zero_jumps), skip_(skip_zero_jumps) {}

    void take(std::span<const emb::Stitch> records) override {
        if (!same_) return;
        for (const emb::Stitch& stitch : records) {
            if (skip_ && (stitch.command & emb::COMMAND_MASK) == emb::JUMP && stitch.x == last_x_ &&
                stitch.y == last_y_)
                continue;
            last_x_ = stitch.x;
            last_y_ = stitch.y;
            const emb::Stitch* wanted = expected_.next();
            if (!wanted || !same_entry(stitch, *wanted)) {
                same_ = false;
                return;
            }
        }
    }

    // Whether the lists were equal; call once, after the read.
    bool same() { return same_ && expected_.next() == nullptr; }

private:
    CommandCursor expected_;
    bool skip_;
    double last_x_ = 0, last_y_ = 0;
    bool same_ = true;
};

}  // namespace

void set_lock_observer(LockObserver observer) {
    auto next = observer ? std::make_shared<const LockObserver>(std::move(observer)) : nullptr;
    std::lock_guard guard(lock_observer_guard);
    lock_observer = std::move(next);
}

double round5(double value) {
    // From 2^36 up, doubles lie more than 1e-5 apart: the nearest double to the
    // rounded decimal is the value itself (so are NaN and the infinities).
    if (!(std::fabs(value) < 68719476736.0)) return value;
    // Whole numbers (every coordinate the five formats store) are already rounded.
    if (static_cast<double>(static_cast<std::int64_t>(value)) == value) return value;

    // value = mantissa * 2^exponent exactly, with a 53-bit integer mantissa. Then
    // value * 10^5 = mantissa * 100000 * 2^exponent is formed without any rounding
    // in 128-bit integers, and the shift rounds it to an integer, an exact half
    // going to the even one. Scaling in floating point instead would round first
    // and could make a value just above a half look like a tie.
    int binary_exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &binary_exponent);
    const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
    const int shift = 53 - binary_exponent;  // >= 17 here, since |value| < 2^36
    const unsigned __int128 scaled = mantissa * 100000u;
    unsigned __int128 whole = 0;
    if (shift < 127) {
        whole = scaled >> shift;
        const unsigned __int128 rest = scaled - (whole << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
    }
    // whole < 2^36 * 10^5 < 2^53: exact as a double, and the division is correctly
    // rounded, so the result is the double nearest to the rounded decimal.
    const double rounded = static_cast<double>(static_cast<std::uint64_t>(whole)) / 100000.0;
    return value < 0 ? -rounded : rounded;
}

// The reader marks a pattern when it took thread colours from the PEC palette.
// PES files before version 5 (and a bare PEC section) store no RGB thread list:
// the palette indices are the file's own colours, and a palette colour read from
// them is exact. Where the file does have an RGB thread list that the reader
// could not use (PES version 5 and later), those colours are approximations of
// the user's threads, and a rotated file written from them would silently carry
// the approximations.
bool colours_approximated(std::string_view format, const embroidery::Pattern& pattern) {
    auto it = pattern.metadata.find("colors_from_palette");
    if (it == pattern.metadata.end() || it->second != "1") return false;
    return format == "pes" && pattern.format_version >= 50;
}

std::vector<std::uint32_t> colours(const embroidery::Pattern& pattern) {
    std::vector<std::uint32_t> list;
    list.reserve(pattern.threads.size());
    for (const emb::Thread& thread : pattern.threads) list.push_back(thread.color & 0xFFFFFF);
    return list;
}

std::vector<Command> commands(const embroidery::Pattern& pattern, bool skip_zero_jumps) {
    std::vector<Command> list;
    list.reserve(pattern.stitches.size());
    CommandCursor cursor(pattern, skip_zero_jumps);
    while (const emb::Stitch* stitch = cursor.next())
        list.push_back({round5(stitch->x), round5(stitch->y), stitch->command & emb::COMMAND_MASK});
    return list;
}

void check_format(std::string_view format) {
    if (!is_transformable(ascii_lower(format)))
        throw UserError("Transformed export is not yet supported for " + ascii_upper(format));
}

embroidery::Bytes rotate(std::span<const std::uint8_t> data, std::string_view format, int turns,
                         bool mirror_x) {
    // Checks that need no reading run before the lock is taken.
    const std::string name = ascii_lower(format);
    check_format(name);
    const bool mirror = mirror_x;
    check_turns(turns, mirror);
    const int quarter_turns = turns;
    if (data.empty() || data.size() > MAX_INPUT_BYTES) throw UserError("Invalid file size");

    RotationLock held;
    const emb::ReadOptions read_options;
    const emb::WriteOptions write_options;
    // A jump that moves nothing is no part of a PEC or PES design (PEC writers and
    // readers add or drop them around the block's start), so for these two formats
    // both compared lists leave zero-length jumps out; the other formats count them.
    const bool skip_zero_jumps = name == "pec" || name == "pes";

    emb::Pattern transformed = emb::read(name, data, read_options);
    if (transformed.stitches.empty() || transformed.stitches.size() > MAX_STITCH_RECORDS)
        throw UserError("Invalid or excessive stitch data");
    // Everything the checks below need of the input pattern is taken now; the
    // pattern itself then becomes the transformed copy (it is this function's own
    // value, so nothing reaches the caller's data), which saves a copy of up to
    // 250,000 records.
    const std::vector<std::uint32_t> input_colours = colours(transformed);
    // Colours that are approximations, or that the file's bytes give differently to
    // different readers, cannot be carried over as the user's colours.
    const bool uncertain_colours =
        colours_approximated(name, transformed) || !transformed.colors_ambiguous.empty();

    for (emb::Stitch& stitch : transformed.stitches) {
        double x = stitch.x, y = stitch.y;
        // Written as "not within" so that a NaN is refused too.
        if (!(std::fabs(x) <= MAX_COORDINATE && std::fabs(y) <= MAX_COORDINATE))
            throw UserError("Coordinates exceed supported range");
        for (int turn = 0; turn < quarter_turns; ++turn) {
            const double turned_x = -y;
            y = x;
            x = turned_x;
        }
        if (mirror) x = -x;
        stitch.x = x;
        stitch.y = y;
    }

    // The expected list is the normalised command list of `transformed`; it is
    // compared entry by entry with the read-back's instead of being built.
    emb::Bytes result;
    // The exact encoder is handed to this one write only; every other write keeps
    // the writer's own encoder.
    emb::PecStitchEncoder encoder;
    if (skip_zero_jumps) encoder = pec_exact;
    emb::write(name, transformed, result, write_options, encoder);

    // The read-back's records are compared as they are read rather than kept.
    ReadBackComparison comparison(transformed, skip_zero_jumps);
    const emb::Pattern read_back = emb::read_streamed(name, result, comparison, read_options);
    // Records that other readers take differently, or that no writer stores again
    // as they were, cannot come through unchanged.
    if (!transformed.commands_ambiguous.empty() || !comparison.same())
        throw UserError(
            "This file cannot be transformed without changing stitch or machine commands. "
            "Original retained.");
    if (uncertain_colours || colours(read_back) != input_colours)
        throw UserError("This file cannot be transformed without changing its thread colors. "
                        "Original retained.");
    return result;
}

}  // namespace quiltarium::rotation_service048
