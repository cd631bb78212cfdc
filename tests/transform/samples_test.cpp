// Every real design file under the samples folder, under all seven transforms: each
// rotation either returns a file whose read-back command list is the expected one
// and whose colours are the input's, or is refused with one of the rotation's own
// messages. The test prints which happened for every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/transform/transforms.hpp"
#include "transform/transform.hpp"
#include "common/errors.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;

struct Sample {
    std::string name;  // folder/file
    std::string format;
    emb::Bytes bytes;
};

// Walks the samples folder recursively and keeps each regular file whose extension, lowercased, is
// listed in rot::FORMATS. Each kept file becomes a Sample holding its path relative to the folder,
// the extension as its format, and the whole file as bytes.
std::vector<Sample> samples() {
    std::vector<Sample> found;
    for (const auto& entry : fs::recursive_directory_iterator(QUILTARIUM_SAMPLES_DIR)) {
        if (!entry.is_regular_file()) continue;
        std::string extension = entry.path().extension().string();
        // Files with no extension are skipped before the leading dot is erased, so erase(0, 1)
        // always has a character to remove.
        if (extension.empty()) continue;
        extension.erase(0, 1);
        // Lowercasing lets a file named "A.DST" match the entry "dst".
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (std::find(rot::FORMATS.begin(), rot::FORMATS.end(), extension) == rot::FORMATS.end()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        Sample s{fs::relative(entry.path(), QUILTARIUM_SAMPLES_DIR).string(), extension,
                 emb::Bytes(std::istreambuf_iterator<char>(in), {})};
        found.push_back(std::move(s));
    }
    // The directory walk has no fixed order, so sorting by relative name keeps the printed report
    // and the failure traces in a stable order.
    std::sort(found.begin(), found.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
    return found;
}

using quiltarium::testing::ALL_TRANSFORMS;
using quiltarium::testing::mapped;
using quiltarium::testing::Transform;

// These are the only refusal texts a rotation may give. Any other UserError still counts as a
// refusal but fails the check below.
const std::set<std::string> ROTATION_MESSAGES = {
    "Invalid or excessive stitch data",
    "Coordinates exceed supported range",
    "Moving trim is unsupported",
    "Moving color change is unsupported",
    "Unsupported machine command",
    "This file cannot be transformed without changing stitch or machine commands. Original retained.",
    "This file cannot be transformed without changing its thread colors. Original retained.",
};

TEST(Samples, EveryFileUnderEveryTransformIsExactOrRefused) {
    const std::vector<Sample> all = samples();
    // Fewer than 40 files means the folder was not found or not filled, and the test stops rather
    // than passing on nothing.
    ASSERT_GE(all.size(), 40u) << "samples folder not found or incomplete: " << QUILTARIUM_SAMPLES_DIR;

    std::map<std::string, int> refusals_by_message;
    int rotated = 0;
    std::cout << "rotation of the sample files (7 transforms each):\n";
    for (const Sample& sample : all) {
        SCOPED_TRACE(sample.name);
        // PEC and PES files pass true as the second argument to rot::commands on both sides of the
        // comparison. Every other format passes false.
        const bool skip = sample.format == "pec" || sample.format == "pes";
        // The input is read once and serves both as the base of each expected pattern and as the
        // reference for colours.
        const emb::Pattern input = emb::read(sample.format, sample.bytes);
        std::string outcome;
        std::set<std::string> refused_with;
        for (Transform t : ALL_TRANSFORMS) {
            SCOPED_TRACE("turns " + std::to_string(t.turns) + (t.mirror ? " mirrored" : ""));
            try {
                const emb::Bytes result = rot::rotate(sample.bytes, sample.format, t.turns, t.mirror);
                emb::Pattern expected = input;
                // Only the stitches are mapped through the transform. The threads and metadata of
                // the copy stay as read.
                for (emb::Stitch& s : expected.stitches) s = mapped(s, t);
                const emb::Pattern back = emb::read(sample.format, result);
                EXPECT_EQ(rot::commands(back, skip), rot::commands(expected, skip));
                // Colours are compared with the unrotated input, because a rotation must keep
                // every thread colour.
                EXPECT_EQ(rot::colours(back), rot::colours(input));
                ++rotated;
                outcome += " ok";
            } catch (const quiltarium::UserError& refusal) {
                EXPECT_TRUE(ROTATION_MESSAGES.contains(refusal.what())) << refusal.what();
                ++refusals_by_message[refusal.what()];
                refused_with.insert(refusal.what());
                outcome += " refused";
            }
        }
        std::cout << "  " << sample.name << " [" << input.stitches.size() << " records, " << input.threads.size()
                  << " colours]:" << outcome;
        for (const std::string& message : refused_with) std::cout << " -- " << message;
        std::cout << "\n";
        // The formats other than PES store colours the reader takes as they are, and
        // every one of these files carries its commands one for one: each must rotate.
        if (sample.format != "pes") {
            // The outcome text holds one " ok" or " refused" per transform, so a single refusal
            // among the seven fails a non-PES file.
            EXPECT_EQ(outcome.find("refused"), std::string::npos);
        }
        // A PES file is refused only for colours the reader had to approximate.
        if (sample.format == "pes" && !refused_with.empty()) {
            // A refused PES file must carry exactly one "colors_from_palette" entry in its
            // metadata, and the thread-colour message must be the only one it got.
            EXPECT_EQ(input.metadata.count("colors_from_palette"), 1u);
            EXPECT_EQ(refused_with, std::set<std::string>{
                "This file cannot be transformed without changing its thread colors. Original retained."});
        }
    }
    // Each file adds seven attempts. Barring other exceptions, the rotated count plus all refusal
    // counts equals seven times the number of files.
    std::cout << "  " << rotated << " rotations carried exactly";
    for (const auto& [message, count] : refusals_by_message) std::cout << "; " << count << " refused: " << message;
    std::cout << std::endl;
    RecordProperty("rotated", rotated);
}

// Each step rotates the previous output by one quarter turn with no mirror. Four steps should
// bring the commands read back to those of the original file.
TEST(Samples, FourQuarterTurnsGiveBackTheInputCommands) {
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        const bool skip = sample.format == "pec" || sample.format == "pes";
        emb::Bytes current = sample.bytes;
        bool all_succeeded = true;
        // The loop stops at the first refusal. The file is then left unchecked, which is allowed
        // only for PES.
        for (int turn = 0; turn < 4 && all_succeeded; ++turn) {
            try {
                current = rot::rotate(current, sample.format, 1);
            } catch (const quiltarium::UserError&) {
                all_succeeded = false;
            }
        }
        // Refusals are covered above; only PES files may be refused.
        if (sample.format != "pes") {
            EXPECT_TRUE(all_succeeded);
        }
        if (!all_succeeded) continue;
        // Both sides are read from bytes, so the comparison covers the writer and reader as well
        // as the mapping.
        EXPECT_EQ(rot::commands(emb::read(sample.format, current), skip),
                  rot::commands(emb::read(sample.format, sample.bytes), skip));
    }
}

}  // namespace
