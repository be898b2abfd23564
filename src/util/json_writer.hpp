#pragma once
// The three JSON writers of the system.
//
// JsonWriter is the compact data writer behind every data answer and streamed result: it appends
// to a buffer it owns, with no document in between and no allocation per value once the buffer
// has grown. Its output is what the data answers have always carried (orjson's): no blanks,
// non-ASCII written as it is, NaN and infinities as null, floats with their shortest digits,
// positional for 1e-5 <= |x| < 1e16 ("0.0001", "1.0", "1e16", "1.5e-7"), date-times in RFC 3339.
//
// dumps_python and dump_indent2 write a JSON document as Python's json.dumps writes it, with its
// default settings and with indent=2, ensure_ascii=False (the settings file) respectively.
//
// A JsonWriter belongs to one thread at a time; the two functions are thread-safe.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "util/datetime.hpp"

namespace vexa::util {

class JsonWriter {
  public:
    JsonWriter() = default;
    //! A writer that starts with `reserve` bytes of room.
    explicit JsonWriter(std::size_t reserve) { out_.resize(reserve); }

    //! A writer that writes on after the text of `buffer`, in its room; take() hands the buffer
    //! back. A caller that keeps its buffer from one use to the next so has the text written
    //! straight into it, with no copy and no buffer of the writer's own left behind.
    static JsonWriter appending_to(std::string buffer);

    // Values are separated by commas automatically, also at the top level, so that a sequence
    // of values written without enclosing brackets is a valid fragment of an array ("1,2") and a
    // key and a value written at the top level are a member of an object ("\"rows\":5").
    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }
    //! The name of the next member of the object being written.
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool value);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& uinteger(std::uint64_t value);
    //! A double in the layout above; NaN and infinities as null.
    JsonWriter& number(double value);
    //! A text with ", \ and control characters escaped (\b \f \n \r \t, others as \u00xx);
    //! bytes that are not valid UTF-8 are written as U+FFFD.
    JsonWriter& string(std::string_view value);
    JsonWriter& date(Date value);          //!< "2024-01-05"
    JsonWriter& time(Time value);          //!< "10:00:00" or "10:00:00.000001"
    JsonWriter& datetime(DateTime value);  //!< "2024-01-05T10:00:00", aware with "+03:00"
    //! An already-encoded JSON value, written as it is.
    JsonWriter& raw(std::string_view json);
    //! A free JSON value, recursively; binary values as null.
    JsonWriter& value(const nlohmann::ordered_json& json);

    //! What has been written so far.
    std::string_view view() const { return {out_.data(), size_}; }
    //! Hands over the text written so far; writing goes on where it stopped, so that a streamed
    //! document can be sent in pieces (the next value still gets its comma).
    std::string take();
    //! Drops the text written so far, keeping the buffer's room; writing goes on where it stopped.
    void clear() { size_ = 0; }
    //! Drops the text and starts a new document (no comma before the next value).
    void reset() {
        size_ = 0;
        need_comma_ = false;
    }

  private:
    // Room for `n` more bytes, with the comma the next value needs already written.
    char* begin_value(std::size_t n) {
        char* p = room(n + 1);
        if (need_comma_) *p++ = ',';
        need_comma_ = true;
        return p;
    }
    JsonWriter& open(char bracket) {
        char* p = begin_value(1);
        *p++ = bracket;
        commit(p);
        need_comma_ = false;
        return *this;
    }
    JsonWriter& close(char bracket) {
        *room(1) = bracket;
        ++size_;
        need_comma_ = true;
        return *this;
    }
    char* room(std::size_t n) {
        if (out_.size() - size_ < n) grow(n);
        return out_.data() + size_;
    }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }
    void grow(std::size_t n);
    void put(std::string_view text);
    void put_escaped(std::string_view text);
    template <class V>
    JsonWriter& iso_text(V value);  // a date, time or date-time in quotes

    // out_'s length is the room of the buffer; the first size_ bytes are the text written.
    std::string out_;
    std::size_t size_ = 0;
    bool need_comma_ = false;
};

//! Python's json.dumps(value): ", " and ": " separators, ASCII only (\uXXXX in lower case,
//! surrogate pairs beyond U+FFFF), floats as Python's repr, NaN, Infinity and -Infinity literal.
std::string dumps_python(const nlohmann::ordered_json& value);

//! Python's json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")): the
//! body of the web framework's standard JSON answers. Floats as Python's repr; NaN and the
//! infinities throw ValueError.
std::string dumps_compact(const nlohmann::ordered_json& value);

//! Python's json.dumps(value, indent=2, ensure_ascii=False): one item per line indented by two
//! blanks a level, ": " after keys, non-ASCII as it is, "\n" line ends, no final line end.
std::string dump_indent2(const nlohmann::ordered_json& value);

}  // namespace vexa::util
