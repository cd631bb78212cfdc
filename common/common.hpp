// Helpers shared by every module: the error types that travel up to the loopback
// API, the byte-exact JSON text writer, ids, encodings, hashing, secure random
// bytes and the atomic replace write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quiltarium {

namespace json = boost::json;

// ---- Errors -----------------------------------------------------------------

// A refusal meant for the page: its message is shown as it stands (answered 400).
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};

// A required member missing from a JSON object, or an id looked up by key and not
// found. what() is the key in single quotes, which is also the answer text.
class MissingMember : public std::runtime_error {
public:
    explicit MissingMember(std::string key)
        : std::runtime_error("'" + key + "'"), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// A JSON value of a type the reader cannot use; what() describes the mismatch.
class WrongType : public std::runtime_error {
public:
    explicit WrongType(const std::string& message) : std::runtime_error(message) {}
};

// ---- JSON -------------------------------------------------------------------

enum class JsonStyle {
    spaced,   // ", " between members and items, ": " after keys
    compact,  // "," and ":"
};

// Writes `value` as JSON text: every character outside ASCII as a lower-case
// \uXXXX escape (surrogate pairs beyond U+FFFF), doubles in shortest round-trip
// form ("1.0", "1e+16", "1e-05", "0.1"). Non-finite doubles are written as null.
std::string json_text(const json::value& value, JsonStyle style = JsonStyle::spaced);

// Writes JSON text into one growing buffer, byte for byte as json_text writes it:
// whole values, or a document piece by piece without building it as a value
// first (objects and arrays opened and closed, keys and scalars in between; the
// separators of the style are written where they belong). Runs of plain
// characters are copied at once and numbers written with std::to_chars, so a
// large document costs about what copying its bytes costs.
//
//     JsonWriter out;
//     out.begin_object();
//     out.key("jobs");
//     out.begin_array();
//     for (const Job& job : jobs) out.value(job.record);
//     out.end_array();
//     out.end_object();
//     write(out.text());
//
// The calls must make one well-formed document; the writer does not check that.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::spaced);
    // Writes into `buffer` (emptied first) and keeps its capacity, so a buffer
    // handed back by take() and in again for the next document is not allocated
    // again.
    JsonWriter(std::string buffer, JsonStyle style);

    // A whole value, as json_text writes it. The object and array forms write a
    // container that is not inside a json::value without copying it into one.
    void value(const json::value& value);
    void value(const json::object& object);
    void value(const json::array& array);
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's name inside an object; the member's value is the next thing written.
    void key(std::string_view name);
    // Scalars.
    void string(std::string_view text);
    void integer(std::int64_t number);
    void unsigned_integer(std::uint64_t number);
    void real(double number);  // shortest round-trip form; null when not finite
    void boolean(bool flag);
    void null();
    // One value given as JSON text (already written by a writer of the same
    // style), copied as it stands.
    void raw(std::string_view json_text);

    void reserve(std::size_t bytes);
    // Empties the writer for the next document, keeping its buffer.
    void clear();
    std::size_t size() const { return buffer_.size(); }
    // The text so far; valid until the next call that writes.
    std::string_view text() const { return buffer_; }
    // The text; the writer is empty afterwards (and may be used again).
    std::string take();

private:
    void separate();
    void put(char c) { buffer_.push_back(c); }
    void put(std::string_view text) { buffer_.append(text); }
    void put_real(double number);
    void write_value(const json::value& value);
    void write_object(const json::object& object);
    void write_array(const json::array& array);
    void write_string(std::string_view text);

    std::string buffer_;
    std::string_view comma_;
    std::string_view colon_;
    bool first_ = true;      // nothing written yet in the innermost open object or array
    bool after_key_ = false; // a key was written; its value comes next
};

// The nesting that request bodies may have, and that answers of the account service
// may have: an answer may carry a whole request one level or more down.
inline constexpr std::size_t REQUEST_DEPTH = 64;
inline constexpr std::size_t ANSWER_DEPTH = 128;

// Parses JSON text; a text that does not parse throws UserError with the parser's
// message (for example "JSON: syntax error at offset 12"). Nesting is limited to
// REQUEST_DEPTH so that a hostile body cannot exhaust the stack.
//
// Numbers are carried exactly. A number that json_text would write back as other
// text (-0, 1e309, 2.5e-400, a whole number beyond 64 bits, a decimal with more
// digits than a double keeps, 1E5, 1.50) is held as its source text: a json::string
// that begins with NUMBER_TAG, which no parsed text can hold (a parsed text is valid
// UTF-8, and 0xFF is no UTF-8 byte). json_text writes it back as the number it was.
// Every other number is the int64, uint64 or double that Boost.JSON reads, and is
// written back with its source text too.
json::value parse_json(std::string_view text);

inline constexpr std::string_view NUMBER_TAG = "\xFF#";
// The source text of a number held as text, or nullopt for any other value.
std::optional<std::string_view> number_text(const json::value& value);
// Whether `value` is a JSON text (a string that is not a number held as text).
inline bool is_text(const json::value& value) { return value.is_string() && !number_text(value); }
// Whether `value` is a JSON number: int64, uint64, double or one held as text.
bool is_json_number(const json::value& value);
// The number exactly as an int64, when it is an integer (no fraction, no exponent)
// within that range: "-0" is 0; 12345678901234567890123 and 2.0 are nullopt.
std::optional<std::int64_t> exact_int64(const json::value& value);
// The sign of `value` - `other`, compared exactly (0.1 is above 0.09999999999999999
// and 4.99999999999999999999 below 5); nullopt when `value` is no number.
std::optional<int> compare_exactly(const json::value& value, std::int64_t other);

// Memory shared by the values of every request body parsed against it: what a
// parse takes (its working stack and the values it builds) is counted until the
// values are released. A parse that would go beyond the budget stops and throws
// UserError("Request too large"); other parses go on.
class ParseBudget {
public:
    explicit ParseBudget(std::size_t bytes);
    std::size_t used() const;
    std::size_t limit() const;
    struct State;

private:
    friend json::value parse_json(std::string_view text, ParseBudget& budget);
    friend json::value parse_json(std::string_view text, ParseBudget& budget, std::size_t depth);
    std::shared_ptr<State> state_;
};

// parse_json with the memory counted against `budget`, and a nesting of `depth`
// (REQUEST_DEPTH when not given).
json::value parse_json(std::string_view text, ParseBudget& budget);
json::value parse_json(std::string_view text, ParseBudget& budget, std::size_t depth);

// The budget shared by every request body that a server of this process parses
// (256 MiB): with the servers' own body budget, what requests can make a service
// hold stays under about half a gigabyte whatever arrives.
ParseBudget& request_parse_budget();

// Member access with the project's failure kinds:
// `require` throws MissingMember when absent, WrongType when `object` is no object.
const json::value& require(const json::value& object, std::string_view key);
const json::value& require(const json::object& object, std::string_view key);
const json::value* find(const json::value& object, std::string_view key);  // nullptr when absent
const json::object& as_object(const json::value& value, std::string_view what);  // WrongType
const std::string_view as_text(const json::value& value, std::string_view what);  // WrongType

// "Counts as set": present and none of false, null, 0, "", [], {}.
bool counts_as_set(const json::value* value);
// A JSON number without fraction or exponent, as parsed: int64 or uint64 (never bool).
bool is_integer(const json::value& value);

// ---- Ids --------------------------------------------------------------------

// Parses a UUID in any accepted form (hyphens optional, braces, urn:uuid: prefix,
// any case) and returns it as 8-4-4-4-12 lower-case hex; throws UserError("Invalid id")
// when it does not parse.
std::string canonical_uuid(std::string_view text);
std::optional<std::string> try_canonical_uuid(std::string_view text);
// A new random version 4 UUID in canonical form.
std::string new_uuid();

// ---- Encodings --------------------------------------------------------------

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The length of the padded Base64 text of `bytes` bytes, and that text written
// at `out`, which has room for it (for a text that lives elsewhere).
std::size_t base64_encoded_size(std::size_t bytes);
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
// Standard alphabet, "=" padding required, nothing else allowed (no white space).
// Throws UserError with a message naming the fault.
std::vector<std::uint8_t> base64_decode_strict(std::string_view text);
// The same decoding into the text's own storage: the bytes take the first
// returned-count places of `text` (never more than 3/4 of it). Refuses exactly
// what base64_decode_strict refuses, with the same message; `text` is then left
// partly overwritten.
std::size_t base64_decode_strict_in_place(std::span<char> text);
// URL-safe alphabet without padding (PKCE verifier and challenge).
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// RFC 3986 percent-encoding: unreserved characters stay, everything else is %XX
// (upper-case hex).
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded query: key=value pairs joined with "&",
// spaces as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Parses a query text (without "?"), decoding "+" and %XX; keeps order and repeats.
// Malformed escapes are kept literally.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::string percent_decode(std::string_view text, bool plus_as_space);

// ---- Text -------------------------------------------------------------------

// `text` without the spaces and tabs at both ends.
std::string_view trim_blanks(std::string_view text);
// `url` without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view url);
// ASCII letters in lower case; every other byte as it is.
std::string lower_ascii(std::string_view text);
// A request target without its query ("?" and what follows).
std::string_view path_without_query(std::string_view target);

// UTF-8 (common/text.cpp). The code point that begins at `at`, moving `at` past
// it; nullopt for a byte that begins no valid sequence (overlong forms, surrogates
// and values above U+10FFFF included), moving `at` by that one byte.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);
// The offset of the first byte that begins no valid sequence, or npos.
std::size_t invalid_utf8_at(std::string_view text);
// Lengths count code points; an invalid byte counts as one.
std::size_t character_count(std::string_view text);
// The start of `text` up to its first `count` code points, cut between sequences.
std::string_view first_characters(std::string_view text, std::size_t count);
// `text` without Unicode white space (and the separators U+001C to U+001F) at both ends.
std::string trim_white_space(std::string_view text);

// A port number as a command line gives it: decimal digits (a leading "+"
// allowed), from 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// ---- Browser ----------------------------------------------------------------

// Opening an address in the user's default browser, as a seam that tests replace.
using BrowserOpener = std::function<void(const std::string& url)>;
// The platform's opener (browser_posix.cpp: xdg-open started without a shell, its
// standard streams on /dev/null, nothing else of ours inherited; browser_win.cpp:
// the shell). Does not wait for the browser; nothing happens when none starts.
void platform_open_browser(const std::string& url);

// ---- Hashing and randomness -------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Cryptographically secure random bytes; throws std::runtime_error if the source fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// ---- Files ------------------------------------------------------------------

// A path from UTF-8 text (command lines and settings are UTF-8 on every platform),
// and a path as UTF-8 text for messages; neither depends on the system code page.
std::filesystem::path utf8_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

// A file that cannot be what it should be: not a regular file (a pipe, a device,
// a folder), or larger than the reader allows. Opening it never blocks.
class NotARegularFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No limit on what read_file reads.
inline constexpr std::uint64_t NO_READ_LIMIT = ~std::uint64_t{0};

// Reads a whole file as bytes, in pieces of up to 64 KiB handed to `piece` in
// order. The file is opened without blocking and must be a regular file (links
// are followed) of at most `limit` bytes, else NotARegularFile; other failures
// throw std::system_error.
void read_file_pieces(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<void(std::string_view)>& piece);

// Reads a whole file as bytes, as read_file_pieces does.
std::string read_file(const std::filesystem::path& path, std::uint64_t limit = NO_READ_LIMIT);

// The sibling path whose last suffix is replaced by ".tmp": session.bin -> session.tmp.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Atomic replace write: writes the whole content to temp_sibling(target), flushes it
// to disk, then renames it over the target; no other copy is left in the folder.
// Throws std::system_error on failure; the old target stays intact whenever the
// write or the flush fails. A leftover file or link at the temporary path is
// removed first; a folder or another non-file there is left as it is, reported on
// standard error (once per path) and the write fails with NotARegularFile.
void atomic_replace(const std::filesystem::path& target, std::string_view content);

// Says once per path, on standard error, that `tmp` is in the way of the atomic
// replace write (the platforms' atomic_replace call it).
void report_blocked_temporary(const std::filesystem::path& tmp);

// A record file of the account folder (the job store, the collection plans) that
// could not be written: the one sentence the page shows for it.
inline constexpr const char* RECORDS_NOT_SAVED =
    "Quiltarium could not save its records. Check that the disk has free space, then try again.";

// The refusal of an operation whose records could not be written. Whatever the
// operation changed in memory has been put back, so nothing the page was not told
// of is written later.
class RecordsNotSaved : public UserError {
public:
    RecordsNotSaved() : UserError(RECORDS_NOT_SAVED) {}
};

// Runs atomic_replace, turning a failure of the disk (no space, an I/O error, a
// read-only folder, something in the temporary file's way) into RecordsNotSaved
// after reporting its cause on standard error under `what`.
void replace_records(const std::filesystem::path& target, std::string_view content, std::string_view what);

// Test seam: when set, called before each step ("open", "write", "sync", "rename")
// with the step's name; an exception thrown from it fails that step.
using AtomicWriteFault = std::function<void(std::string_view step)>;
void set_atomic_write_fault(AtomicWriteFault fault);
// Runs the seam for one step (the platform's atomic_replace calls it).
void check_atomic_write_fault(std::string_view step);

// Creates `folder` (and its parents) if missing; a folder this call creates is
// readable by its owner only (0700 on POSIX).
void create_private_folder(const std::filesystem::path& folder);

// The account folder: created as create_private_folder does, and an existing one
// made private. On POSIX a folder of ours that others may read or write is changed
// to 0700; one that belongs to another user, or whose mode cannot be changed,
// throws std::runtime_error naming it, for nothing in it could be trusted.
void ensure_private_folder(const std::filesystem::path& folder);

// Keeps a socket or file handle from being inherited by child processes.
void set_close_on_exec(std::uintptr_t handle);

}  // namespace quiltarium
