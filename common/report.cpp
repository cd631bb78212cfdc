// The queue of reports and the thread that writes them to standard error.
#include "common/report.hpp"

#include <array>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

namespace quiltarium {

namespace {

constexpr std::size_t MAX_LINE = 1000;
// What may wait for the writer: a few hundred lines. Beyond this, reports are
// dropped and counted rather than held in memory without end.
constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024;

struct Reports {
    std::mutex mutex;
    std::condition_variable work;  // the writer waits here for lines
    std::condition_variable idle;  // flush_reports waits here for an empty queue
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    std::uint64_t dropped = 0;         // since the start
    std::uint64_t unannounced = 0;     // dropped since the last notice
    bool writing = false;              // the writer holds a line it took off the queue
    bool started = false;
    std::string name = "quiltarium";
};

// Never destroyed: the writer thread may outlive main's return.
Reports& reports() {
    static Reports* state = new Reports;
    return *state;
}

void write_line(const std::string& line) {
    write_standard_error(line.data(), line.size());
}

void writer(Reports* state) {
    std::unique_lock hold(state->mutex);
    for (;;) {
        state->work.wait(hold, [&] { return !state->lines.empty(); });
        std::string line = std::move(state->lines.front());
        state->lines.pop_front();
        state->queued_bytes -= line.size();
        state->writing = true;
        hold.unlock();
        write_line(line);
        hold.lock();
        if (state->lines.empty() && state->unannounced > 0) {
            const std::string notice = state->name + ": " + std::to_string(state->unannounced) +
                                       " reports were left out while standard error was full\n";
            state->unannounced = 0;
            hold.unlock();
            write_line(notice);
            hold.lock();
        }
        state->writing = false;
        if (state->lines.empty())
            state->idle.notify_all();
    }
}

bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

void set_report_name(std::string_view program) {
    Reports& state = reports();
    std::lock_guard hold(state.mutex);
    state.name = std::string(program);
}

void report(std::string_view text) {
    Reports& state = reports();
    std::string line;
    {
        std::lock_guard hold(state.mutex);
        line = state.name;
    }
    line += ": ";
    for (char c : scrub_credentials(text.substr(0, MAX_LINE)))
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';

    std::lock_guard hold(state.mutex);
    if (state.queued_bytes + line.size() > MAX_QUEUED_BYTES) {
        ++state.dropped;
        ++state.unannounced;
        return;
    }
    if (!state.started) {
        std::thread(writer, &state).detach();
        state.started = true;
    }
    state.queued_bytes += line.size();
    state.lines.push_back(std::move(line));
    state.work.notify_one();
}

bool flush_reports(std::chrono::milliseconds limit) {
    Reports& state = reports();
    std::unique_lock hold(state.mutex);
    return state.idle.wait_for(hold, limit, [&] { return state.lines.empty() && !state.writing; });
}

std::uint64_t dropped_reports() {
    Reports& state = reports();
    std::lock_guard hold(state.mutex);
    return state.dropped;
}

std::string scrub_credentials(std::string_view text) {
    constexpr std::string_view REDACTED = "[redacted]";
    // Markers after which a credential follows (the marker is kept), and prefixes
    // that begin one (replaced along with the rest of the credential).
    constexpr std::array<std::string_view, 2> FOLLOWED_BY = {"Bearer ", "bearer "};
    constexpr std::array<std::string_view, 2> BEGINS = {QUILTARIUM_DEVICE_TOKEN_PREFIX, "eyJ"};

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (std::string_view marker : FOLLOWED_BY) {
            if (text.substr(i).starts_with(marker)) {
                out.append(marker);
                i += marker.size();
                std::size_t end = i;
                while (end < text.size() && token_char(text[end]))
                    ++end;
                if (end > i)
                    out.append(REDACTED);
                i = end;
                replaced = true;
                break;
            }
        }
        if (replaced)
            continue;
        const bool word_start = i == 0 || !token_char(text[i - 1]);
        for (std::string_view prefix : BEGINS) {
            if (word_start && text.substr(i).starts_with(prefix)) {
                std::size_t end = i + prefix.size();
                while (end < text.size() && token_char(text[end]))
                    ++end;
                out.append(REDACTED);
                i = end;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace quiltarium
