// TempDir and the text helpers. The folder's name carries random digits; a
// collision with another test process only means one more attempt.
#include "tests/support/files.hpp"

#include "common/files.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace quiltarium::test_support {

TempDir::TempDir(std::string_view tag) {
    std::random_device random;
    // Two random numbers name each candidate. create_directories returns false for a folder that
    // already exists, so a taken name just moves on to the next of the 100 attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("quiltarium-" + std::string(tag) + "-" + std::to_string(random()) + std::to_string(random()));
        std::error_code error;
        if (fs::create_directories(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made under " + fs::temp_directory_path().string());
}

TempDir::~TempDir() {
    // Give the owner back what a test took away, so that everything can go.
    std::error_code ignored;
    // The root is opened first, since the walk cannot enter a folder the owner cannot read or
    // search.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code walk;
    // Each folder regains its rights when it is visited, before increment steps into it. A walk
    // error ends the loop, and remove_all still removes what it can.
    for (auto it = fs::recursive_directory_iterator(path_, walk); !walk && it != fs::recursive_directory_iterator();
         it.increment(walk)) {
        std::error_code skip;
        // Symlinks are skipped because fs::permissions would otherwise follow them and change
        // their target, which may lie outside the folder.
        if (!it->is_symlink(skip)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, skip);
    }
    fs::remove_all(path_, ignored);
}

void write_text(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

FailOneWrite::FailOneWrite(int nth, std::string_view at, std::errc code) {
    set_atomic_write_fault([this, nth, at = std::string(at), code](std::string_view step) {
        // Each "open" step begins a new write, so writes_ numbers writes from 1. failed_ limits
        // the fault to a single throw.
        if (step == "open") ++writes_;
        if (writes_ == nth && step == at && !failed_) {
            failed_ = true;
            throw std::system_error(std::make_error_code(code), "injected");
        }
    });
}

// The hook captures this, so it is removed here before the object goes away.
FailOneWrite::~FailOneWrite() { set_atomic_write_fault(nullptr); }

}  // namespace quiltarium::test_support
