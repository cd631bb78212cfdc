// Sign-in seams for tests and benchmarks that build a Bridge (targets that link
// signin): the platform's credential protection with every file inside `folder`
// (the POSIX key in folder/key; DPAPI on Windows keeps its own), and a browser
// opener that opens nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "signin/signin.hpp"

namespace quiltarium::test_support {

inline std::shared_ptr<SigninSeams> seams_in(const std::filesystem::path& folder) {
    auto seams = default_seams();
    seams->key_folder = folder / "key";
    seams->open_browser = [](const std::string&) {};
    return seams;
}

}  // namespace quiltarium::test_support
