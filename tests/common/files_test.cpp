#include "common/common.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
    for (const char* step : {"open", "write", "sync", "rename"}) {
        SCOPED_TRACE(step);
        atomic_replace(target, "intact");
        set_atomic_write_fault([step](std::string_view s) {
            if (s == step) throw std::system_error(EIO, std::generic_category(), "injected");
        });
        EXPECT_THROW(atomic_replace(target, "half"), std::system_error);
        set_atomic_write_fault(nullptr);
        EXPECT_EQ(read_file(target), "intact");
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
