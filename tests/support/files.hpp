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

}  // namespace quiltarium::test_support
