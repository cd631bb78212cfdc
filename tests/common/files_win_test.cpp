// The Windows file helpers: the atomic replace write over an existing file (a plain
// rename fails there), the old content kept through every failed step, and folder
// and file names outside ASCII.
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <windows.h>

using namespace quiltarium;
namespace fs = std::filesystem;

namespace {

class WindowsFiles : public ::testing::Test {
protected:
    // Clears any injected fault, so that a test which stops early does not leave it active for the
    // next.
    void TearDown() override { set_atomic_write_fault(nullptr); }
    test_support::TempDir tmp{"files"};
    // Members initialise in declaration order, so tmp must come before dir, which reads from it.
    const fs::path dir = tmp.path();
};

TEST_F(WindowsFiles, ReplacesAnExistingFileWhole) {
    const fs::path target = dir / "Quiltarium.html";
    atomic_replace(target, "first start");
    atomic_replace(target, "second start, longer than the first");
    atomic_replace(target, "third");
    EXPECT_EQ(read_file(target), "third");
    EXPECT_FALSE(fs::exists(dir / "Quiltarium.tmp"));
    // Only the target is left in the folder: no temporary or spare file remains after the
    // replacements.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(WindowsFiles, OldFileSurvivesEveryFailedStep) {
    const fs::path target = dir / "session.bin";
    for (const char* step : {"open", "write", "sync", "rename"}) {
        SCOPED_TRACE(step);
        // Each round rewrites "intact" first, so every injected step starts from the same old
        // content.
        atomic_replace(target, "intact");
        set_atomic_write_fault([step](std::string_view s) {
            if (s == step) throw std::system_error(EIO, std::generic_category(), "injected");
        });
        EXPECT_THROW(atomic_replace(target, "half"), std::system_error);
        set_atomic_write_fault(nullptr);
        EXPECT_EQ(read_file(target), "intact");
    }
}

TEST_F(WindowsFiles, ReplaceFailsWhileAnotherProgramHoldsTheTargetOpenExclusively) {
    const fs::path target = dir / "jobs.json";
    atomic_replace(target, "kept");
    // A share mode of 0 denies every other opener while this handle stays open.
    const HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The replace must throw rather than wait for the handle or drop the new content silently.
    EXPECT_THROW(atomic_replace(target, "lost"), std::system_error);
    ::CloseHandle(held);
    EXPECT_EQ(read_file(target), "kept");
}

TEST_F(WindowsFiles, NonAsciiFolderAndFileNames) {
    // "Stickerei Müller/刺繍/ﬁle 🧵" given as UTF-8, as command lines arrive.
    const std::string folder_text = path_text(dir) + "\\Stickerei M\xC3\xBCller\\\xE5\x88\xBA\xE7\xB9\x8D";
    const fs::path folder = utf8_path(folder_text);
    create_private_folder(folder);
    ASSERT_TRUE(fs::is_directory(folder));
    // Turning the path back into text must give the same UTF-8 bytes.
    EXPECT_EQ(path_text(folder), folder_text);
    // The wide name Windows sees is the same text.
    EXPECT_NE(folder.wstring().find(L"M\u00fcller\\\u523a\u7e4d"), std::wstring::npos);

    const fs::path file = folder / utf8_path("design \xF0\x9F\xA7\xB5.json");
    atomic_replace(file, "{}");
    atomic_replace(file, "{\"a\":1}");
    EXPECT_EQ(read_file(file), "{\"a\":1}");
    // Looking the file up by its wide name shows that it exists under the intended name.
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
}

TEST_F(WindowsFiles, ErrorsNameTheFileInUtf8) {
    const fs::path missing = dir / utf8_path("f\xC3\xA4hig") / "x.json";
    try {
        atomic_replace(missing, "x");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // The error text must carry the missing folder's name as UTF-8 bytes.
        EXPECT_NE(std::string(e.what()).find("f\xC3\xA4hig"), std::string::npos) << e.what();
    }
    EXPECT_THROW(read_file(dir / "absent"), std::system_error);
}

TEST(WindowsCrypto, RandomBytesDifferAndHaveTheLengthAsked) {
    // A request for zero bytes gives an empty result rather than an error.
    EXPECT_TRUE(random_bytes(0).empty());
    const auto a = random_bytes(32), b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(random_bytes(100000).size(), 100000u);
}

}  // namespace
