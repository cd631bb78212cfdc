// The portable part of the file helpers: the atomic replace write's test seam and
// its temporary sibling. The platform's reads and writes are in files_posix.cpp.
#include "common/files.hpp"
#include "common/report.hpp"

#include <mutex>
#include <set>
#include <system_error>

namespace quiltarium {
namespace {

std::mutex fault_mutex;  // guards `fault`
AtomicWriteFault fault;

std::mutex blocked_mutex;  // guards `blocked`
std::set<std::filesystem::path>* blocked = new std::set<std::filesystem::path>;  // never destroyed: request threads outlive main

}  // namespace

void check_atomic_write_fault(std::string_view step) {
    AtomicWriteFault current;
    {
        std::lock_guard lock(fault_mutex);
        current = fault;
    }
    if (current) current(step);
}


void report_blocked_temporary(const std::filesystem::path& tmp) {
    {
        std::lock_guard lock(blocked_mutex);
        if (!blocked->insert(tmp).second) return;
    }
    report(path_text(tmp) +
           " is not a file that Quiltarium wrote (a folder or another kind of entry); it was left as it is, "
           "and the records beside it cannot be saved until it is moved away");
}

void replace_records(const std::filesystem::path& target, std::string_view content, std::string_view what) {
    try {
        atomic_replace(target, content);
    } catch (const NotARegularFile&) {
        // Already reported, once, by atomic_replace.
        throw RecordsNotSaved();
    } catch (const std::system_error& e) {
        report(std::string(what) + " could not be saved: " + e.what());
        throw RecordsNotSaved();
    }
}

void set_atomic_write_fault(AtomicWriteFault f) {
    std::lock_guard lock(fault_mutex);
    fault = std::move(f);
}

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp.replace_extension(".tmp");
    return tmp;
}

}  // namespace quiltarium
