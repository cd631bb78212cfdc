// Whole-file reads and the atomic replace write on Windows: the new content goes
// to a sibling ".tmp" file, is flushed to disk, and only then moved over the
// target with MoveFileExW, which replaces an existing file (a plain rename would
// fail there) and returns only once the move is on disk. Handles are never
// inheritable, so a child process never holds one of ours.
#include "common/files.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <windows.h>

namespace quiltarium {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    const DWORD code = ::GetLastError();
    throw std::system_error(static_cast<int>(code), std::system_category(),
                            std::string(what) + " " + path_text(path));
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

}  // namespace

void read_file_pieces(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<void(std::string_view)>& piece) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) fail("cannot open", path);
    // A pipe, a console or another device is no file of ours.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw NotARegularFile(path_text(path) + " is not a regular file");
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit)
        throw NotARegularFile(path_text(path) + " is larger than the " + std::to_string(limit) +
                              " bytes it may hold");
    std::vector<char> chunk(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr))
            fail("cannot read", path);
        if (got == 0) break;
        total += got;
        if (total > limit)
            throw NotARegularFile(path_text(path) + " is larger than the " + std::to_string(limit) +
                                  " bytes it may hold");
        piece(std::string_view(chunk.data(), got));
    }
}

std::string read_file(const std::filesystem::path& path, std::uint64_t limit) {
    std::string content;
    read_file_pieces(path, limit, [&](std::string_view piece) { content.append(piece); });
    return content;
}

// The replaced file is removed either way: MoveFileExW has no exchange.
void atomic_replace(const std::filesystem::path& target, std::string_view content, Replaced) {
    const auto tmp = temp_sibling(target);
    check_atomic_write_fault("open");
    // CREATE_ALWAYS replaces a leftover of an earlier crash; the account folder
    // belongs to this user alone.
    Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) fail("cannot create", tmp);
    check_atomic_write_fault("write");
    std::size_t done = 0;
    while (done < content.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), content.data() + done, chunk, &written, nullptr))
            fail("cannot write", tmp);
        done += written;
    }
    check_atomic_write_fault("sync");
    if (!::FlushFileBuffers(file.get())) fail("cannot flush", tmp);
    if (!file.close()) fail("cannot close", tmp);
    check_atomic_write_fault("rename");
    if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot replace", target);
}

void create_private_folder(const std::filesystem::path& folder) {
    // Folders under the user's profile inherit the user's own access rights.
    std::filesystem::create_directories(folder);
}

// A folder under the user's profile is the user's own; its access list is the
// one Windows gives it.
void ensure_private_folder(const std::filesystem::path& folder) { create_private_folder(folder); }

void set_close_on_exec(std::uintptr_t handle) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace quiltarium
