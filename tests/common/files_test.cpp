#include "common/files.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace quiltarium;
namespace fs = std::filesystem;

class AtomicReplace : public ::testing::Test {
protected:
    void TearDown() override { set_atomic_write_fault(nullptr); }
    test_support::TempDir tmp{"files"};
    const fs::path dir = tmp.path();
};

TEST_F(AtomicReplace, ReplacesWholeAndPrivately) {
    auto target = dir / "jobs.json";
    atomic_replace(target, "old");
    atomic_replace(target, "new content");
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_FALSE(fs::exists(dir / "jobs.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(temp_sibling(dir / "collection-plans.json"), dir / "collection-plans.tmp");
    EXPECT_EQ(temp_sibling(dir / "session.bin"), dir / "session.tmp");
}

TEST_F(AtomicReplace, OldFileSurvivesEveryFailedStep) {
    auto target = dir / "session.bin";
    for (Replaced replaced : {Replaced::removed, Replaced::kept_as_spare})
        for (const char* step : {"open", "write", "sync", "rename"}) {
            SCOPED_TRACE(std::string(step) + (replaced == Replaced::removed ? "" : ", over a spare"));
            atomic_replace(target, "intact, and longer than the half", replaced);
            atomic_replace(target, "intact", replaced);
            set_atomic_write_fault([step](std::string_view s) {
                if (s == step) throw std::system_error(EIO, std::generic_category(), "injected");
            });
            EXPECT_THROW(atomic_replace(target, "half", replaced), std::system_error);
            set_atomic_write_fault(nullptr);
            EXPECT_EQ(read_file(target), "intact");
        }
}

// Kept as a spare, the replaced file is the next write's temporary file: written
// over in place, cut to the new length, and exchanged with the target.
TEST_F(AtomicReplace, ReplacedFileIsWrittenOverAsTheNextSpare) {
    auto target = dir / "jobs.json";
    auto spare = dir / "jobs.tmp";
    atomic_replace(target, "first", Replaced::kept_as_spare);
    EXPECT_FALSE(fs::exists(spare));
    atomic_replace(target, "second, the longest", Replaced::kept_as_spare);
    EXPECT_EQ(read_file(spare), "first");
    atomic_replace(target, "third", Replaced::kept_as_spare);
    EXPECT_EQ(read_file(spare), "second, the longest");

    struct stat before {};
    ASSERT_EQ(::stat(spare.c_str(), &before), 0);
    atomic_replace(target, "4", Replaced::kept_as_spare);
    EXPECT_EQ(read_file(target), "4");
    EXPECT_EQ(read_file(spare), "third");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the spare was not written over";
    EXPECT_EQ(after.st_mode & 0777, 0600u);

    // A plain replace removes whatever spare there is.
    atomic_replace(target, "fifth");
    EXPECT_EQ(read_file(target), "fifth");
    EXPECT_FALSE(fs::exists(spare));
}

// Only our own private file with one name is written over; a link, a file that
// others may read, one with a second name or a FIFO is left as it is and a fresh
// file made instead.
TEST_F(AtomicReplace, UnfitSpareIsNotWrittenOver) {
    auto target = dir / "jobs.json";
    auto spare = dir / "jobs.tmp";
    auto elsewhere = dir / "elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link", [&] { fs::create_symlink(elsewhere, spare); }},
        {"readable by others", [&] { fs::copy_file(elsewhere, spare); ::chmod(spare.c_str(), 0644); }},
        {"second name", [&] { fs::create_hard_link(elsewhere, spare); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(spare);
        atomic_replace(elsewhere, "keep me");
        ::chmod(elsewhere.c_str(), 0600);
        c.plant();
        atomic_replace(target, std::string("written, ") + c.name, Replaced::kept_as_spare);
        EXPECT_EQ(read_file(target), std::string("written, ") + c.name);
        EXPECT_EQ(read_file(elsewhere), "keep me");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

TEST_F(AtomicReplace, FailsWhenFolderIsMissing) {
    EXPECT_THROW(atomic_replace(dir / "missing" / "x.json", "x"), std::system_error);
    EXPECT_THROW(read_file(dir / "absent"), std::system_error);
}

// A planted temporary file or link never decides where the content goes: the
// file it points at stays as it was, and a planted file's mode is not inherited.
TEST_F(AtomicReplace, PlantedTemporaryIsNotFollowedOrReused) {
    auto target = dir / "session.bin";
    auto elsewhere = dir / "elsewhere.txt";
    atomic_replace(elsewhere, "keep me");
    fs::create_symlink(elsewhere, dir / "session.tmp");
    atomic_replace(target, "secret");
    EXPECT_EQ(read_file(elsewhere), "keep me");
    EXPECT_EQ(read_file(target), "secret");

    {
        std::FILE* planted = std::fopen((dir / "session.tmp").c_str(), "w");
        ASSERT_NE(planted, nullptr);
        std::fclose(planted);
    }
    ::chmod((dir / "session.tmp").c_str(), 0666);
    atomic_replace(target, "secret two");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(target), "secret two");
}

TEST_F(AtomicReplace, PrivateFolderIsOwnerOnly) {
    auto folder = dir / "data" / "account";
    create_private_folder(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    create_private_folder(folder);  // existing: left as it is
    EXPECT_TRUE(fs::is_directory(folder));
}
