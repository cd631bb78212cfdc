// rotate, commands, round5 and the /rotate route body: the order of the checks and
// their messages, the limits, the coordinate mapping, the zero-length-jump rule,
// the colour rules and the rotation lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/answers.hpp"
#include "tests/support/lock_events.hpp"
#include "transform/rotate_route.hpp"
#include "tests/transform/transforms.hpp"
#include "transform/transform.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;
using quiltarium::UserError;

constexpr auto S = emb::STITCH;
constexpr auto J = emb::JUMP;
constexpr auto C = emb::COLOR_CHANGE;
constexpr auto E = emb::END;

const char* const COMMANDS_CHANGED =
    "This file cannot be transformed without changing stitch or machine commands. Original retained.";
const char* const COLOURS_CHANGED =
    "This file cannot be transformed without changing its thread colors. Original retained.";

emb::Pattern pattern(std::vector<emb::Stitch> stitches, std::vector<std::uint32_t> colours = {}) {
    emb::Pattern p;
    p.stitches = std::move(stitches);
    for (std::uint32_t colour : colours) p.threads.push_back({colour, "", "", ""});
    return p;
}

// A file as the format's writer stores the pattern; for PEC and PES the stitch
// block is written record for record, so the file holds exactly these commands.
emb::Bytes file(std::string_view format, const emb::Pattern& p) {
    emb::Bytes out;
    emb::PecStitchEncoder encoder;
    if (format == "pec" || format == "pes") encoder = rot::pec_exact;
    emb::write(format, p, out, {}, encoder);
    return out;
}

// A small asymmetric design: every transform moves every point differently.
const emb::Pattern SMALL = pattern({{10, 3, S}, {-5, 20, J}, {-5, 21, S}, {-5, 21, C}, {7, 30, S}, {7, 30, E}},
                                   {0x1A2B3C, 0xF0E0D0});

std::string base64(const emb::Bytes& bytes) { return quiltarium::base64_encode(std::span<const std::uint8_t>(bytes)); }

std::string refusal_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(accepted)";
}

// ---- round5 and commands ------------------------------------------------------

TEST(Round5, RoundsTheExactValueTiesToEven) {
    // Expected values are those of a correctly rounded round(x, 5); values marked *
    // come out differently when x * 1e5 is formed in floating point first.
    struct { double in, out; } cases[] = {
        {5e-06, 1e-05},            // * stored just above the half
        {-5e-06, -1e-05},          // *
        {2.5e-05, 3e-05},          // *
        {1.000005, 1.00001},       // *
        {1.5e-05, 2e-05},
        {0.015625, 0.01562},       // an exact tie (1/64): to the even digit
        {0.046875, 0.04688},       // an exact tie (3/64): to the even digit
        {-0.046875, -0.04688},
        {123.456785, 123.45678},   // stored just below the half
        {20000.123455, 20000.12346},
        {0.1 + 0.2, 0.3},
        {1e-09, 0.0},
        {-20000.0, -20000.0},
        {68719476736.5, 68719476736.5},  // 2^36 + 0.5: already a multiple of 1e-5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rot::round5(c.in), c.out);
    }
}

TEST(Commands, ZeroLengthJumpsLeftOutOnlyWhenAsked) {
    const emb::Pattern p = pattern({
        {0, 0, J},             // first jump to (0, 0): zero length
        {3, 4, S},
        {3, 4, J},             // to the position already reached
        {3, 4, J},             // again: the last position stays (3, 4)
        {3, 4, S},             // a zero-length stitch always counts
        {3.000001, 4, J},      // not exactly the last position
        {3.000001, 4, 0x100 | J},  // upper bits are not the command
        {3.000001, 4, E},
    });
    const std::vector<rot::Command> all = {{0, 0, J}, {3, 4, S}, {3, 4, J}, {3, 4, J}, {3, 4, S},
                                           {3, 4, J}, {3, 4, J}, {3, 4, E}};
    const std::vector<rot::Command> skipped = {{3, 4, S}, {3, 4, S}, {3, 4, J}, {3, 4, E}};
    EXPECT_EQ(rot::commands(p, false), all);
    EXPECT_EQ(rot::commands(p, true), skipped);
}

TEST(Colours, OnlyTheLow24BitsCount) {
    EXPECT_EQ(rot::colours(pattern({}, {0xFF123456, 0x01ABCDEF, 0x000001})),
              (std::vector<std::uint32_t>{0x123456, 0xABCDEF, 0x000001}));
    EXPECT_EQ(rot::colours(pattern({}, {0xFF123456})), rot::colours(pattern({}, {0x00123456})));
}

// ---- the order of the checks ----------------------------------------------------

TEST(RotateRoute, ChecksRunInOrderAndTheFirstFailureDecides) {
    const std::string data = base64(file("dst", SMALL));
    struct Case {
        const char* body;
        std::string message;
    } cases[] = {
        {R"({"data": "@", "format": "svg", "turns": 9})", ""},  // decoder first: members taken in order
        {R"({"data": "DATA", "format": "svg", "mirrorX": "x", "turns": 9})",
         "Transformed export is not yet supported for SVG"},
        {R"({"data": "DATA", "format": "Svg2", "turns": 1})", "Transformed export is not yet supported for SVG2"},
        {R"({"data": "DATA", "format": "pes", "turns": 9, "mirrorX": null})", "Horizontal mirror must be true or false"},
        {R"({"data": "DATA", "format": "pes", "turns": true, "mirrorX": "yes"})",
         "Horizontal mirror must be true or false"},
        {R"({"data": "DATA", "format": "dst", "turns": 1, "mirrorX": 1})", "Horizontal mirror must be true or false"},
        {R"({"data": "DATA", "format": "dst", "turns": true})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": 1.0})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": 4})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": -1})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": "1"})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": 18446744073709551615})",
         "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": 0})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "DATA", "format": "dst", "turns": 0, "mirrorX": false})",
         "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "", "format": "dst", "turns": 0})", "Choose a right-angle rotation or horizontal mirror"},
        {R"({"data": "", "format": "dst", "turns": 1})", "Invalid file size"},
        {R"({"format": "dst", "turns": 1})", "'data'"},
        {R"({"data": "DATA", "turns": 1})", "'format'"},
        {R"({"data": "DATA", "format": "dst"})", "'turns'"},
        {R"({"turns": 1})", "'data'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string text = c.body;
        if (auto at = text.find("DATA"); at != std::string::npos) text.replace(at, 4, data);
        const std::string message = refusal_of([&] { rot::rotate_route(json::parse(text)); });
        if (c.message.empty()) {
            EXPECT_TRUE(message.starts_with("Invalid Base64")) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(RotateRoute, DataMustBeStrictBase64Text) {
    const std::string data = base64(file("dst", SMALL));
    const std::string bodies[] = {
        R"({"data": 12, "format": "dst", "turns": 1})",
        R"({"data": null, "format": "dst", "turns": 1})",
        R"({"data": "AAA", "format": "dst", "turns": 1})",         // padding missing
        R"({"data": "AA==\n", "format": "dst", "turns": 1})",      // line break
        R"({"data": " AAAA", "format": "dst", "turns": 1})",       // white space
        R"({"data": "AA-_", "format": "dst", "turns": 1})",        // URL-safe alphabet
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(refusal_of([&] { rot::rotate_route(json::parse(body)); }).starts_with("Invalid Base64"));
    }
    // A format that is not a text is a type mismatch.
    EXPECT_THROW(rot::rotate_route(json::parse(R"({"data": ")" + data + R"(", "format": 5, "turns": 1})")),
                 quiltarium::WrongType);
    EXPECT_THROW(rot::rotate_route(json::parse("[1, 2]")), quiltarium::WrongType);
}

TEST(RotateRoute, AnswersDataAndDigestOfTheResult) {
    // A small design, and one of 120,000 stitches.
    std::vector<emb::Stitch> many;
    for (int i = 0; i < 120000; ++i) many.push_back({static_cast<double>(i % 90), static_cast<double>(i % 70), S});
    many.push_back({many.back().x, many.back().y, E});
    const emb::Bytes large = file("dst", pattern(many));
    ASSERT_GT(large.size(), 256u * 1024);
    for (const auto& [format, input] : {std::pair{"dst", file("dst", SMALL)}, std::pair{"DST", file("dst", SMALL)},
                                        std::pair{"Dst", file("dst", SMALL)}, std::pair{"dst", large}}) {
        SCOPED_TRACE(std::string(format) + ", " + std::to_string(input.size()) + " bytes");
        json::object body;
        body["data"] = base64(input);
        body["format"] = format;
        body["turns"] = 1;
        const std::string text = rot::rotate_route(json::value(body)).text;
        const json::value answer = quiltarium::test_support::parsed(quiltarium::JsonText{text});
        const json::object& object = answer.as_object();
        ASSERT_EQ(object.size(), 2u);
        EXPECT_EQ(object.begin()->key(), "data");
        const std::vector<std::uint8_t> result = quiltarium::base64_decode_strict(object.at("data").as_string());
        EXPECT_EQ(result, rot::rotate(input, "dst", 1));
        EXPECT_EQ(object.at("sha256").as_string(), quiltarium::sha256_hex(std::span<const std::uint8_t>(result)));
        // The text is written as json_text writes the answer, byte for byte.
        EXPECT_EQ(text, quiltarium::json_text(answer));
        // mirrorX absent means false: the same as giving false.
        body["mirrorX"] = false;
        EXPECT_EQ(rot::rotate_route(json::value(body)).text, text);
    }
}

// ---- the transforms -------------------------------------------------------------

using quiltarium::testing::ALL_TRANSFORMS;
using quiltarium::testing::mapped;
using quiltarium::testing::Transform;

TEST(Rotate, EveryFormatCarriesEveryTransformExactly) {
    for (std::string_view format : rot::FORMATS) {
        const emb::Bytes input = file(format, SMALL);
        const emb::Pattern before = emb::read(format, input);
        for (Transform t : ALL_TRANSFORMS) {
            SCOPED_TRACE(std::string(format) + " turns " + std::to_string(t.turns) + (t.mirror ? " mirrored" : ""));
            const emb::Bytes result = rot::rotate(input, format, t.turns, t.mirror);
            const emb::Pattern after = emb::read(format, result);
            emb::Pattern expected = before;
            for (emb::Stitch& s : expected.stitches) s = mapped(s, t);
            const bool skip = format == "pec" || format == "pes";
            EXPECT_EQ(rot::commands(after, skip), rot::commands(expected, skip));
            EXPECT_EQ(rot::colours(after), rot::colours(before));
        }
    }
}

TEST(Rotate, CoordinateLimitIsTwentyThousand) {
    // DST records move at most 121 units per axis: walk out in jumps of 100.
    auto walk_to = [](double target_x) {
        std::vector<emb::Stitch> stitches;
        const double step = target_x > 0 ? 100 : -100;
        double x = 0;
        while (std::fabs(target_x - x) > 100) stitches.push_back({x += step, 0, J});
        stitches.push_back({target_x, 0, S});
        stitches.push_back({target_x, 5, S});
        stitches.push_back({target_x, 5, E});
        return pattern(stitches);
    };
    struct { double x; const char* message; } cases[] = {
        {20000, "(accepted)"},
        {-20000, "(accepted)"},
        {20001, "Coordinates exceed supported range"},
        {-20001, "Coordinates exceed supported range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        const emb::Bytes input = file("dst", walk_to(c.x));
        EXPECT_EQ(refusal_of([&] { rot::rotate(input, "dst", 1); }), c.message);
    }
}

TEST(Rotate, ZeroLengthJumpsCountForDstExpJefOnly) {
    // A first jump to (0, 0) and a jump to the position already reached.
    const emb::Pattern p = pattern({{0, 0, J}, {12, 5, S}, {12, 5, J}, {20, -7, S}, {20, -7, E}}, {0x102030});
    for (std::string_view format : rot::FORMATS) {
        SCOPED_TRACE(format);
        const bool skip = format == "pec" || format == "pes";
        const emb::Bytes input = file(format, p);
        const emb::Bytes result = rot::rotate(input, format, 2);
        const std::vector<rot::Command> got = rot::commands(emb::read(format, result), skip);
        emb::Pattern expected = emb::read(format, input);
        for (emb::Stitch& s : expected.stitches) s = mapped(s, {2, false});
        EXPECT_EQ(got, rot::commands(expected, skip));
        if (!skip) {
            // Every jump is compared, the zero-length ones included.
            std::size_t jumps = 0;
            for (const rot::Command& c : got) jumps += c.command == J;
            EXPECT_GE(jumps, 2u);
        }
    }
}

TEST(Rotate, InputSizeLimits) {
    const emb::Bytes small = file("dst", SMALL);
    emb::Bytes largest = small;
    largest.resize(8'388'608, 0);  // bytes after the end record
    emb::Bytes too_large = largest;
    too_large.push_back(0);
    EXPECT_EQ(refusal_of([&] { rot::rotate({}, "dst", 1); }), "Invalid file size");
    EXPECT_EQ(refusal_of([&] { rot::rotate(too_large, "dst", 1); }), "Invalid file size");
    EXPECT_NE(refusal_of([&] { rot::rotate(largest, "dst", 1); }), "Invalid file size");
}

TEST(Rotate, StitchRecordLimitIs250000) {
    // EXP stitch records are two bytes; the reader closes the list with one END.
    auto exp_file = [](std::size_t stitches) {
        emb::Bytes bytes;
        for (std::size_t i = 0; i < stitches; ++i) {
            bytes.push_back(i % 2 ? 0xFF : 0x01);  // +1, -1, +1, ...
            bytes.push_back(0x00);
        }
        return bytes;
    };
    const emb::Bytes at_limit = exp_file(249'999);
    const emb::Bytes over_limit = exp_file(250'000);
    ASSERT_EQ(emb::read("exp", at_limit).stitches.size(), 250'000u);
    ASSERT_EQ(emb::read("exp", over_limit).stitches.size(), 250'001u);
    EXPECT_EQ(refusal_of([&] { rot::rotate(at_limit, "exp", 3); }), "(accepted)");
    EXPECT_EQ(refusal_of([&] { rot::rotate(over_limit, "exp", 3); }), "Invalid or excessive stitch data");
}

TEST(Rotate, UnreadableBytesEndWithTheReadersError) {
    const emb::Bytes garbage = {'#', 'P', 'E', 'S', '0', '0', '6', '0', 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_THROW(rot::rotate(garbage, "pes", 1), emb::FormatError);
}

TEST(Rotate, ColoursTakenFromThePaletteInsteadOfTheFilesThreadListAreRefused) {
    // A version 6 file whose pattern counts are not zero: the thread list behind
    // them cannot be reached, so the reader falls back to the PEC palette.
    emb::Bytes input = file("pes", SMALL);
    const emb::Pattern plain = emb::read("pes", input);
    ASSERT_EQ(plain.metadata.count("colors_from_palette"), 0u);
    // The three u16 pattern counts follow the image transform 1, 0, 0, 1, 0, 0
    // (six f32) that precedes them in the version 6 header.
    const std::uint8_t transform[24] = {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0};
    auto found = std::search(input.begin(), input.end(), std::begin(transform), std::end(transform));
    ASSERT_NE(found, input.end()) << "image transform not found";
    const std::size_t at = static_cast<std::size_t>(found - input.begin()) + 24;
    ASSERT_EQ(input[at], 0);
    input[at] = 1;  // one programmable-fill pattern
    const emb::Pattern fallback = emb::read("pes", input);
    ASSERT_EQ(fallback.metadata.at("colors_from_palette"), "1");
    EXPECT_EQ(refusal_of([&] { rot::rotate(input, "pes", 1); }), COLOURS_CHANGED);
}

// ---- the rotation lock ------------------------------------------------------------

using quiltarium::testing::LockEvents;

TEST(RotationLock, HeldFromTheReadToTheReturnAndFreeAfterAnyFailure) {
    using E = rot::LockEvent;
    const emb::Bytes input = file("dst", SMALL);
    const emb::Bytes unreadable = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<E> events;
    } cases[] = {
        {"success", [&] { rot::rotate(input, "dst", 1); }, {E::waiting, E::acquired, E::released}},
        {"reader failure", [&] { rot::rotate(unreadable, "dst", 1); },
         {E::waiting, E::acquired, E::released}},
        {"format refused before the lock", [&] { rot::rotate(input, "svg", 1); }, {}},
        {"size refused before the lock", [&] { rot::rotate({}, "dst", 1); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockEvents seen;
        refusal_of(c.call);
        EXPECT_EQ(seen.events(), c.events);
        ASSERT_TRUE(rot::LOCK.try_lock()) << "the lock was left held";
        rot::LOCK.unlock();
    }
}

TEST(RotationLock, ARotationWaitsWhileTheLockIsHeld) {
    const emb::Bytes input = file("dst", SMALL);
    LockEvents seen;
    rot::LOCK.lock();
    std::atomic<bool> done{false};
    std::thread rotation([&] {
        rot::rotate(input, "dst", 1);
        done = true;
    });
    // It announced that it waits and cannot have gone further.
    EXPECT_EQ(seen.wait_for([](const auto& events) { return !events.empty(); }),
              std::vector<rot::LockEvent>{rot::LockEvent::waiting});
    EXPECT_FALSE(done);
    rot::LOCK.unlock();
    rotation.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen.events().size(), 3u);
}

TEST(Rotate, OtherWritesKeepTheWritersOwnEncoder) {
    // A trim before a stitch: the writer's own encoder and the exact one differ.
    const emb::Pattern p = pattern({{5, 5, S}, {5, 5, emb::TRIM}, {40, 5, S}, {40, 5, E}}, {0x123456});
    emb::Bytes own_before, own_after, exact;
    emb::write("pec", p, own_before);
    emb::write("pec", p, exact, {}, rot::pec_exact);
    refusal_of([&] { rot::rotate(file("pec", SMALL), "pec", 1); });
    emb::write("pec", p, own_after);
    EXPECT_EQ(own_before, own_after);
    EXPECT_NE(own_after, exact) << "the fixture no longer tells the encoders apart";
}

}  // namespace
