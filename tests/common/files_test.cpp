#include "common/files.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace quiltarium;
namespace fs = std::filesystem;

// The message of what `run` throws as a RecordsNotSaved; "" for anything else.
template <typename Run>
std::string test_failure(Run run) {
    try {
        run();
    } catch (const RecordsNotSaved& refused) {
        return refused.what();
    } catch (...) {
    }
    return "";
}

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
        atomic_replace(target, "intact, and longer than the half");
        atomic_replace(target, "intact");
        set_atomic_write_fault([step](std::string_view s) {
            if (s == step) throw std::system_error(EIO, std::generic_category(), "injected");
        });
        EXPECT_THROW(atomic_replace(target, "half"), std::system_error);
        set_atomic_write_fault(nullptr);
        EXPECT_EQ(read_file(target), "intact");
        EXPECT_FALSE(fs::exists(dir / "session.tmp"));  // nothing half-written stays
    }
}

// The temporary file is renamed over the target: after any number of writes the
// folder holds the target alone, a fresh file each time.
TEST_F(AtomicReplace, LeavesNoSecondCopy) {
    auto target = dir / "jobs.json";
    for (const char* content : {"first", "second, the longest", "third"}) {
        atomic_replace(target, content);
        EXPECT_EQ(read_file(target), content);
        EXPECT_FALSE(fs::exists(dir / "jobs.tmp"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A leftover file or link at the temporary path is removed and a fresh private
// file made; the file a link or a second name leads to stays as it was. A folder,
// a FIFO or a socket there is nothing we made: it stays, and the write fails
// (NotARegularFile) with the target intact.
TEST_F(AtomicReplace, WhatIsFoundAtTheTemporaryPath) {
    auto target = dir / "jobs.json";
    auto tmp = dir / "jobs.tmp";
    auto elsewhere = dir / "elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool written;
    };
    const Case cases[] = {
        {"link", [&] { fs::create_symlink(elsewhere, tmp); }, true},
        {"dangling link", [&] { fs::create_symlink(dir / "nowhere", tmp); }, true},
        {"readable by others", [&] { fs::copy_file(elsewhere, tmp); ::chmod(tmp.c_str(), 0644); }, true},
        {"second name", [&] { fs::create_hard_link(elsewhere, tmp); }, true},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, false},
        {"folder", [&] { fs::create_directory(tmp); }, false},
        {"folder with a file", [&] { fs::create_directory(tmp); atomic_replace(tmp / "x.json", "x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        atomic_replace(elsewhere, "keep me");
        atomic_replace(target, "before");
        c.plant();
        const std::string content = std::string("written, ") + c.name;
        if (c.written) {
            atomic_replace(target, content);
            EXPECT_EQ(read_file(target), content);
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        } else {
            EXPECT_THROW(atomic_replace(target, content), NotARegularFile);
            EXPECT_EQ(read_file(target), "before");
            EXPECT_TRUE(fs::exists(fs::symlink_status(tmp)));
        }
        EXPECT_EQ(read_file(elsewhere), "keep me");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

// The store writers turn any failure of the disk into the one sentence for the page.
TEST_F(AtomicReplace, RecordsThatCannotBeSavedAreRefusedInWords) {
    auto target = dir / "jobs.json";
    atomic_replace(target, "before");
    for (std::errc code : {std::errc::no_space_on_device, std::errc::io_error, std::errc::read_only_file_system}) {
        set_atomic_write_fault([code](std::string_view step) {
            if (step == "write") throw std::system_error(std::make_error_code(code), "injected");
        });
        EXPECT_EQ(test_failure([&] { replace_records(target, "after", "The job store"); }), RECORDS_NOT_SAVED);
        set_atomic_write_fault(nullptr);
    }
    fs::create_directory(dir / "jobs.tmp");
    EXPECT_EQ(test_failure([&] { replace_records(target, "after", "The job store"); }), RECORDS_NOT_SAVED);
    fs::remove(dir / "jobs.tmp");
    replace_records(target, "after", "The job store");
    EXPECT_EQ(read_file(target), "after");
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
