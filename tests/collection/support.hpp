// Shared pieces of the collection tests: fingerprints and selections of a given
// shape, a temporary account folder, and a counter of file writes through the
// atomic-write seam.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/common.hpp"

namespace quiltarium::collection_test {

// The n-th fingerprint: 64 lower-case hex digits, distinct for distinct n.
inline std::string fingerprint(std::size_t n) {
    char head[17];
    std::snprintf(head, sizeof head, "%016zx", n);
    return std::string(head) + std::string(48, 'a');
}

// `families` families of `size` fingerprints each, numbered from `first`.
inline json::array selection(std::size_t families, std::size_t size, std::size_t first = 0) {
    json::array out;
    out.reserve(families);
    std::size_t n = first;
    for (std::size_t f = 0; f < families; ++f) {
        json::array family;
        family.reserve(size);
        for (std::size_t i = 0; i < size; ++i) family.emplace_back(fingerprint(n++));
        out.emplace_back(std::move(family));
    }
    return out;
}

class Folder {
public:
    Folder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("quiltarium-collection-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the atomic replace writes made while it lives.
class WriteCounter {
public:
    WriteCounter() {
        set_atomic_write_fault([this](std::string_view step) {
            if (step == "open") ++writes;
        });
    }
    ~WriteCounter() { set_atomic_write_fault(nullptr); }
    WriteCounter(const WriteCounter&) = delete;
    WriteCounter& operator=(const WriteCounter&) = delete;
    int writes = 0;
};

}  // namespace quiltarium::collection_test
