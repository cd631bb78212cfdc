// Shared pieces of the collection tests: fingerprints and selections of a given
// shape, and a counter of file writes through the atomic-write seam.
#pragma once

#include <cstdio>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/files.hpp"
#include "common/json.hpp"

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
