// Every real file under samples/: the counts our readers report, and a round trip
// in the file's own format. The reference counts in samples/SOURCES.md come from
// another reader that turns a colour change to a repeated thread colour into a
// stop, drops that thread, and reads EXP's 80 02 as a stitch; ours reports what
// the file stores, so the rows that differ say why.
#include <gtest/gtest.h>

#include "tests/embroidery/test_support.hpp"

namespace quiltarium::embroidery {
namespace {

struct SampleCase {
    const char* path;
    int stitch, jump, trim, color_change, stop, threads;
    const char* note = "";  // where our counts differ from SOURCES.md, and why
};

// END is always exactly 1 and is checked for every file.
const SampleCase SAMPLES[] = {
    {"dst/embroidepy_spiralbox.dst", 80, 0, 0, 15, 0, 0},
    {"dst/embroidepy_scene-premier.dst", 128, 30, 0, 2, 0, 0},
    {"dst/embroidepy_random2-ew.dst", 30, 139, 0, 9, 0, 0},
    {"dst/embroidepy_spiralbox-me.dst", 83, 82, 0, 15, 0, 0},
    {"dst/embroidepy_random1-wilcom.dst", 30, 179, 0, 9, 0, 0},
    {"dst/libembroidery_Star.dst", 2550, 15, 0, 1, 0, 0},
    {"dst/inkstitch-pyemb_Hopea.dst", 4044, 13, 0, 1, 0, 0},
    {"dst/libembroidery_geometric_objects.dst", 8269, 57, 0, 3, 0, 0},

    {"exp/embroidepy_spiralbox.exp", 80, 15, 0, 15, 0, 0},
    {"exp/embroidepy_scene-wilcom-bernina.exp", 130, 15, 2, 2, 0, 0},
    {"exp/embroidepy_scene-me.exp", 125, 26, 2, 2, 0, 0,
     "reference: STITCH 147, JUMP 4; the file moves with 22 records 80 02, which we read as jumps"},
    {"exp/embroidepy_random1-ew.exp", 30, 130, 0, 9, 0, 0,
     "reference: STITCH 160, no JUMP; the file's 130 moves are 80 02 records, read as jumps (the design has "
     "30 stitches in every other format)"},
    {"exp/embroidepy_random2-premier.exp", 37, 188, 0, 9, 0, 0},
    {"exp/libembroidery_Star.exp", 2550, 5, 0, 1, 0, 0, "reference: STITCH 2555; 5 records 80 02, read as jumps"},
    {"exp/inkstitch-pyemb_Hopea.exp", 4044, 8, 0, 1, 0, 0},
    {"exp/libembroidery_geometric_objects.exp", 8271, 23, 0, 3, 0, 0},

    {"jef/embroidepy_spiralbox-janome.jef", 61, 16, 0, 15, 0, 16},
    {"jef/embroidepy_random1-janome.jef", 27, 95, 0, 9, 0, 10},
    {"jef/embroidepy_random1.jef", 30, 107, 0, 9, 0, 10},
    {"jef/embroidepy_scene-premier.jef", 128, 26, 0, 2, 0, 3},
    {"jef/embroidepy_random3-me.jef", 30, 124, 0, 9, 0, 10},
    {"jef/embroidepy_random2-ew.jef", 30, 139, 0, 9, 0, 10},
    {"jef/libembroidery_Star.jef", 2540, 3, 0, 1, 0, 2},
    {"jef/inkstitch-pyemb_Hopea.jef", 4045, 5, 0, 1, 0, 2},
    {"jef/libembroidery_geometric_objects.jef", 8276, 23, 0, 3, 0, 4},

    {"pec/embroidepy_random1-premier.pec", 39, 11, 1, 9, 0, 10,
     "reference: COLOR_CHANGE 8, STOP 1, 9 colours; two consecutive blocks share a colour and the file "
     "stores a colour change and a colour-list entry for each"},
    {"pec/embroidepy_random2.pec", 40, 11, 10, 9, 0, 10},
    {"pec/embroidepy_scene-wilcom.pec", 125, 1, 0, 2, 0, 3},
    {"pec/embroidepy_spiralbox-ew.pec", 79, 33, 15, 15, 0, 16},
    {"pec/embroidepy_random3-me.pec", 11, 225, 215, 9, 0, 10},
    {"pec/libembroidery_Embroidermodder.pec", 3406, 12, 11, 0, 0, 1},
    {"pec/inkstitch-pyemb_Hopea.pec", 4042, 2, 0, 1, 0, 2},
    {"pec/libembroidery_geometric_objects.pec", 8273, 8, 4, 3, 0, 4},

    {"pes/embroidepy_random1-brother-v1.pes", 20, 10, 0, 9, 0, 10},
    {"pes/embroidepy_random1-premier-v10.pes", 32, 12, 10, 0, 0, 1},
    {"pes/embroidepy_random1-premier-v6.pes", 37, 12, 1, 9, 0, 10,
     "reference: COLOR_CHANGE 8, STOP 1, 9 colours; as the PEC file of the same design"},
    {"pes/embroidepy_random3-ew.pes", 30, 21, 9, 9, 0, 10},
    {"pes/embroidepy_random2.pes", 40, 11, 10, 9, 0, 10},
    {"pes/embroidepy_spiralbox-brother-v6.pes", 64, 16, 0, 15, 0, 16},
    {"pes/embroidepy_random2-wilcom-v4.pes", 40, 30, 29, 9, 0, 10},
    {"pes/embroidepy_scene-brother-v5.pes", 120, 5, 2, 2, 0, 3},
    {"pes/embroidepy_scene-me.pes", 124, 48, 44, 2, 0, 3},
    {"pes/libembroidery_Star.pes", 2550, 2, 0, 1, 0, 2},
    {"pes/inkstitch-pyemb_Hopea.pes", 4042, 2, 0, 1, 0, 2},
    {"pes/libembroidery_geometric_objects.pes", 8274, 8, 4, 3, 0, 4},
    {"pes/tsembroidery_flowers.pes", 9862, 28, 26, 12, 0, 13},
};

std::string format_of(const std::string& path) { return path.substr(path.rfind('.') + 1); }

TEST(Samples, CountsOfEveryFile) {
    for (const SampleCase& c : SAMPLES) {
        SCOPED_TRACE(std::string(c.path) + " " + c.note);
        Pattern p = read(format_of(c.path), testing::load_sample(c.path));
        auto counts = testing::command_counts(p);
        EXPECT_EQ(counts[STITCH], c.stitch);
        EXPECT_EQ(counts[JUMP], c.jump);
        EXPECT_EQ(counts[TRIM], c.trim);
        EXPECT_EQ(counts[COLOR_CHANGE], c.color_change);
        EXPECT_EQ(counts[STOP], c.stop);
        EXPECT_EQ(counts[END], 1);
        EXPECT_EQ(p.stitches.back().command, END);
        EXPECT_EQ(static_cast<int>(p.stitches.size()), c.stitch + c.jump + c.trim + c.color_change + c.stop + 1);
        EXPECT_EQ(static_cast<int>(p.threads.size()), c.threads);
    }
}

TEST(Samples, RoundTripInTheirOwnFormat) {
    for (const SampleCase& c : SAMPLES) {
        SCOPED_TRACE(c.path);
        std::string format = format_of(c.path);
        Pattern p = read(format, testing::load_sample(c.path));
        Bytes out;
        write(format, p, out);
        Pattern back = read(format, out);
        EXPECT_EQ(back.stitches, p.stitches);
        EXPECT_EQ(testing::colors(back), testing::colors(p));
        auto expected_metadata = p.metadata;
        // Written as version 6 with a thread per block, the colours are the
        // file's own thread list now, no longer palette approximations.
        if (format == "pes") expected_metadata.erase("colors_from_palette");
        EXPECT_EQ(back.metadata, expected_metadata);
        if (format == "pes" || format == "dst") {
            EXPECT_EQ(back.threads, p.threads);  // descriptions too
        }
    }
}

// Collects the records of a streamed read and the sizes of the batches they came in.
class Collector final : public StitchConsumer {
public:
    void take(std::span<const Stitch> records) override {
        batches.push_back(records.size());
        stitches.insert(stitches.end(), records.begin(), records.end());
    }
    std::vector<Stitch> stitches;
    std::vector<std::size_t> batches;
};

TEST(Samples, StreamedReadHandsOverWhatReadKeeps) {
    bool several_batches = false;
    for (const SampleCase& c : SAMPLES) {
        SCOPED_TRACE(c.path);
        const std::string format = format_of(c.path);
        const Bytes file = testing::load_sample(c.path);
        Pattern kept = read(format, file);
        Collector collector;
        Pattern streamed = read_streamed(format, file, collector);
        EXPECT_TRUE(streamed.stitches.empty());
        EXPECT_EQ(collector.stitches, kept.stitches);
        for (std::size_t size : collector.batches) EXPECT_GT(size, 0u);
        several_batches = several_batches || collector.batches.size() > 1;
        // Everything else is what read() reports.
        EXPECT_EQ(streamed.threads, kept.threads);
        EXPECT_EQ(streamed.metadata, kept.metadata);
        EXPECT_EQ(streamed.format_version, kept.format_version);
        EXPECT_EQ(streamed.colors_ambiguous, kept.colors_ambiguous);
        EXPECT_EQ(streamed.commands_ambiguous, kept.commands_ambiguous);
        EXPECT_EQ(streamed.header_lines, kept.header_lines);
        EXPECT_EQ(streamed.color_table, kept.color_table);
    }
    EXPECT_TRUE(several_batches);  // the large samples take more than one batch
}

TEST(Samples, StreamedReadFailsAsReadFails) {
    // Records without the end code: the stitch block runs off the end of the file.
    std::string read_failure, streamed_failure;
    const Bytes truncated = testing::pec_file({1}, "0A 0A 0A 0A");
    try {
        read("pec", truncated);
    } catch (const FormatError& e) {
        read_failure = e.what();
    }
    Collector collector;
    try {
        read_streamed("pec", truncated, collector);
    } catch (const FormatError& e) {
        streamed_failure = e.what();
    }
    EXPECT_FALSE(read_failure.empty());
    EXPECT_EQ(streamed_failure, read_failure);
}

TEST(Samples, PeDesignThreadListsAndPaletteFallbacks) {
    // Version 5 to 10 files keep exact RGB threads with catalog numbers and brands;
    // versions 1 to 4 and 11 and later have only the PEC palette.
    Pattern v6 = read("pes", testing::load_sample("pes/embroidepy_spiralbox-brother-v6.pes"));
    EXPECT_EQ(v6.metadata.count("colors_from_palette"), 0u);
    ASSERT_FALSE(v6.threads.empty());
    EXPECT_FALSE(v6.threads[0].catalog_number.empty());
    EXPECT_FALSE(v6.threads[0].brand.empty());

    Pattern v7 = read("pes", testing::load_sample("pes/libembroidery_Star.pes"));
    EXPECT_EQ(v7.metadata.count("colors_from_palette"), 0u);
    EXPECT_EQ(testing::without_pec_index(v7.threads),
              (std::vector<Thread>{{0xED171F, "5", "800", "EMBROIDERY"}, {0xF0F0F0, "29", "001", "EMBROIDERY"}}));
    // The palette index of each block stays with its thread.
    ASSERT_EQ(v7.threads.size(), 2u);
    EXPECT_EQ(v7.threads[0].pec_index, 5);
    EXPECT_EQ(v7.threads[1].pec_index, 29);

    Pattern v10 = read("pes", testing::load_sample("pes/embroidepy_random1-premier-v10.pes"));
    EXPECT_EQ(v10.format_version, 100);
    EXPECT_EQ(v10.metadata.count("colors_from_palette"), 0u);
    EXPECT_TRUE(v10.colors_ambiguous.empty());
    ASSERT_FALSE(v10.threads.empty());

    for (const char* path : {"pes/embroidepy_random1-brother-v1.pes", "pes/embroidepy_random2-wilcom-v4.pes",
                             "pes/tsembroidery_flowers.pes"}) {
        SCOPED_TRACE(path);
        Pattern p = read("pes", testing::load_sample(path));
        EXPECT_EQ(p.metadata["colors_from_palette"], "1");
    }
}

TEST(Samples, SameDesignAcrossFormatsReadsTheSameWayUp) {
    // DST, EXP and JEF store y up, PEC and PES y down; read, all are y down. The
    // first stitch then sits at the same place within the design's bounds in every
    // format (a y axis left unflipped would mirror it top to bottom).
    auto place_of_first_stitch = [](const Pattern& p) {
        double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
        const Stitch* first = nullptr;
        for (const Stitch& s : p.stitches) {
            if (s.command != STITCH) continue;
            if (!first) first = &s;
            min_x = std::min(min_x, s.x), max_x = std::max(max_x, s.x);
            min_y = std::min(min_y, s.y), max_y = std::max(max_y, s.y);
        }
        return std::pair((first->x - min_x) / (max_x - min_x), (first->y - min_y) / (max_y - min_y));
    };
    for (const char* design : {"libembroidery_geometric_objects", "inkstitch-pyemb_Hopea"}) {
        SCOPED_TRACE(design);
        auto reference = place_of_first_stitch(read("pes", testing::load_sample(std::string("pes/") + design + ".pes")));
        for (const char* format : {"dst", "exp", "jef", "pec"}) {
            SCOPED_TRACE(format);
            auto place = place_of_first_stitch(
                read(format, testing::load_sample(std::string(format) + "/" + design + "." + format)));
            EXPECT_NEAR(place.first, reference.first, 0.05);
            EXPECT_NEAR(place.second, reference.second, 0.05);
            EXPECT_GT(std::abs(reference.second - 0.5), 0.07);  // a mirror would be told apart
        }
    }
}

}  // namespace
}  // namespace quiltarium::embroidery
