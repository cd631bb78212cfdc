// Files for tests: a temporary folder that removes itself, and whole-file text
// writes and reads that never stop a test halfway (a missing file reads as "").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quiltarium::test_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in
// it at the end, also where a test took away the owner's access rights.
class TempDir {
public:
    // `tag` goes into the folder's name, so a left-over folder says whose it was.
    explicit TempDir(std::string_view tag = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes `text` as the whole file, making its parent folders; throws
// std::runtime_error when it cannot.
void write_text(const fs::path& path, std::string_view text);

// The whole file, or "" when it cannot be read.
std::string read_text(const fs::path& path);

// While it lives, fails one atomic replace write: the `nth` (from 1) begun since
// it was made, at its step `at` ("open", "write", "sync" or "rename"), with the
// system error `code`. Every other write goes through; so does every write when
// `nth` is 0, which only counts them.
class FailOneWrite {
public:
    FailOneWrite(int nth, std::string_view at, std::errc code);
    ~FailOneWrite();
    FailOneWrite(const FailOneWrite&) = delete;
    FailOneWrite& operator=(const FailOneWrite&) = delete;

    int writes() const { return writes_; }
    bool failed() const { return failed_; }

private:
    int writes_ = 0;
    bool failed_ = false;
};

}  // namespace quiltarium::test_support
