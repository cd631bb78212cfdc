// Reports on standard error: one way for every program to say what went wrong.
//
// A report is one line, "<program>: <text>", with anything that looks like a
// credential removed. Reporting never blocks the caller: lines are queued and
// written by a thread of their own, so a desktop host that pipes standard error
// and never reads it cannot stall a request or the stop. A line that does not fit
// the queue is dropped and counted; once the queue has drained, one line says how
// many were left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quiltarium {

// The program name that begins every report ("quiltarium-service"). Set once at
// the start of main; "quiltarium" until then.
void set_report_name(std::string_view program);

// Queues one report. Line breaks in `text` become spaces; the text is cut at
// 1,000 characters.
void report(std::string_view text);

// Waits until every queued report has been written, or `limit` has passed.
// Returns whether everything was written.
bool flush_reports(std::chrono::milliseconds limit);

// Reports dropped so far because the queue was full.
std::uint64_t dropped_reports();

// `text` with everything that looks like a credential (bearer values, device
// credentials, JSON Web Tokens) replaced by "[redacted]".
std::string scrub_credentials(std::string_view text);

// Writes `size` bytes to standard error, blocking as the platform does; false
// when standard error is gone. Used only by the reporting thread.
bool write_standard_error(const char* data, std::size_t size);

}  // namespace quiltarium
