// Whole-file reads and the atomic replace write on Windows: the new content goes
// to a sibling ".tmp" file, is flushed to disk, and only then moved over the
// target with MoveFileExW, which replaces an existing file (a plain rename would
// fail there) and returns only once the move is on disk. Handles are never
// inheritable, so a child process never holds one of ours.
#include "common/common.hpp"

#include <system_error>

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

std::string read_file(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) fail("cannot open", path);
    std::string content;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
        content.reserve(static_cast<std::size_t>(size.QuadPart));
    char chunk[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) fail("cannot read", path);
        if (got == 0) break;
        content.append(chunk, got);
    }
    return content;
}

void atomic_replace(const std::filesystem::path& target, std::string_view content) {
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

void set_close_on_exec(std::uintptr_t handle) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace quiltarium
