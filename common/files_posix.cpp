// Whole-file reads and the atomic replace write on POSIX: the new content goes to
// a sibling ".tmp" file, is flushed to disk, and only then renamed over the
// target (or exchanged with it, when the replaced file is kept as the next write's
// spare), so a reader sees the old file or the new one, never a half-written one.
// Every descriptor is close-on-exec, so a child process never holds one of ours.
#include "common/files.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quiltarium {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Don't retry close on EINTR: the descriptor is gone either way.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

// Flushes a folder's entries, so that a rename in it survives a crash.
void sync_folder(const std::filesystem::path& folder) {
    Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

void read_file_pieces(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<void(std::string_view)>& piece) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) fail("cannot open", path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read", path);
    if (!S_ISREG(info.st_mode)) throw NotARegularFile(path.string() + " is not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        throw NotARegularFile(path.string() + " is larger than the " + std::to_string(limit) +
                              " bytes it may hold");
    std::vector<char> chunk(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path);
        }
        total += static_cast<std::uint64_t>(n);
        // The file may grow while it is read.
        if (total > limit)
            throw NotARegularFile(path.string() + " is larger than the " + std::to_string(limit) +
                                  " bytes it may hold");
        piece(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}

std::string read_file(const std::filesystem::path& path, std::uint64_t limit) {
    std::string content;
    bool first = true;
    read_file_pieces(path, limit, [&](std::string_view piece) {
        if (first) {
            // One read for a small file; the size is known for a large one.
            std::error_code ignored;
            const auto size = std::filesystem::file_size(path, ignored);
            if (!ignored && size > piece.size() && size <= limit) content.reserve(static_cast<std::size_t>(size));
            first = false;
        }
        content.append(piece);
    });
    return content;
}

namespace {

// The spare an earlier write left, opened to be written over in place; -1 when there
// is none. Only a private regular file of this user's with no other name is
// reused: anything else found there (a crash leftover of another kind, or a file or
// link someone planted) is removed and a fresh file made, as for a plain replace.
int open_spare(const std::filesystem::path& tmp) {
    // O_NONBLOCK: a FIFO planted there is refused at once instead of waited on.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_nlink == 1 && (info.st_mode & 07777) == 0600)
        return fd;
    ::close(fd);
    return -1;
}

// Puts `tmp` in the place of `target`. Kept as a spare, the replaced file trades
// places with `tmp` in one atomic step; where there is no target yet, or the file
// system cannot exchange, it is a plain rename.
void put_in_place(const std::filesystem::path& tmp, const std::filesystem::path& target, Replaced replaced) {
#ifdef RENAME_EXCHANGE
    if (replaced == Replaced::kept_as_spare &&
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        return;
#else
    (void)replaced;
#endif
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace", target);
}

}  // namespace

void atomic_replace(const std::filesystem::path& target, std::string_view content, Replaced replaced) {
    const auto tmp = temp_sibling(target);
    check_atomic_write_fault("open");
    int opened = replaced == Replaced::kept_as_spare ? open_spare(tmp) : -1;
    const bool over_spare = opened >= 0;
    if (!over_spare) {
        // A leftover (an earlier crash, or a file or link someone else planted) is
        // removed and the new file created exclusively, without following links, so
        // that the write can land nowhere but in a fresh file of ours. 0600: these
        // files hold the user's account data.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail("cannot remove", tmp);
        opened = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened < 0) fail("cannot create", tmp);
    }
    Descriptor fd(opened);
    check_atomic_write_fault("write");
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    // A spare longer than the content loses its tail.
    if (over_spare && ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) fail("cannot write", tmp);
    check_atomic_write_fault("sync");
    if (::fsync(fd.get()) != 0) fail("cannot flush", tmp);
    if (!fd.close()) fail("cannot close", tmp);
    check_atomic_write_fault("rename");
    put_in_place(tmp, target, replaced);
    sync_folder(target.parent_path());
}

void create_private_folder(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::is_directory(folder)) return;
    create_private_folder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", folder);
}

void ensure_private_folder(const std::filesystem::path& folder) {
    create_private_folder(folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) fail("cannot read", folder);
    if (info.st_uid != ::geteuid())
        throw std::runtime_error("The account folder " + folder.string() +
                                 " belongs to another user of this computer; move it away so that a "
                                 "private one can be made.");
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::runtime_error("The account folder " + folder.string() +
                                 " can be read or changed by other users and cannot be made private: " +
                                 std::generic_category().message(errno));
}

void set_close_on_exec(std::uintptr_t handle) {
    const int fd = static_cast<int>(handle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace quiltarium
