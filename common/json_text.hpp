// The byte-exact JSON text writer: whole values or documents piece by piece,
// every character outside ASCII escaped and doubles in shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quiltarium {

namespace json = boost::json;

enum class JsonStyle {
    spaced,   // ", " between members and items, ": " after keys
    compact,  // "," and ":"
};

// Writes `value` as JSON text: every character outside ASCII as a lower-case
// \uXXXX escape (surrogate pairs beyond U+FFFF), doubles in shortest round-trip
// form ("1.0", "1e+16", "1e-05", "0.1"). Non-finite doubles are written as null.
std::string json_text(const json::value& value, JsonStyle style = JsonStyle::spaced);

// A document already written as JSON text, byte for byte as json_text would write
// it: the answer of a route whose answer is too large to build as a value first
// (a quote of 160,000 designs, a rotated 8 MB design), handed on as it is.
struct JsonText {
    std::string text;
};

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

}  // namespace quiltarium
