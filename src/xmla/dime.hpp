#pragma once
// DIME (Direct Internet Message Encapsulation) records and messages: the framing in which the
// XMLA client over TCP exchanges its SOAP documents with an Analysis Services server. This is
// the one place where the record layout on the wire is fixed; dime_reader.hpp reads the same
// layout back, dime_mime.hpp turns a message into MIME.
//
// A record is a 12-byte header (all integers unsigned big-endian) followed by the options, id,
// type and data fields, each padded with zero bytes to a multiple of 4 (the lengths never count
// the padding). Writing puts a whole record or message into the caller's byte buffer, which the
// caller then hands to its socket in one send: a value that does not fit its field fails before
// anything is added to the buffer, so a failed message never reaches the peer.
//
// Records and messages are plain values, used by one thread at a time; payload types are
// immutable once made.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vexa::xmla::dime {

//! Byte strings as the wire carries them (any bytes, not necessarily text).
using Bytes = std::string;

//! The flags a record's option byte can carry. Plain integers: nothing here combines or tests
//! them, a record's `options` is an integer (the TCP client sends 0 and 1).
enum DimeOption : int { NEGO = 1, REQ_SX = 2, REQ_XPRESS = 4, RESP_SX = 8, RESP_XPRESS = 16 };

//! The version of records built without one.
inline constexpr int DEFAULT_VERSION = 1;
//! The versions reading accepts.
inline constexpr std::array<int, 1> SUPPORTED_VERSIONS{1};

//! The byte count of a field of `count` bytes with its padding: `count` rounded up to a multiple
//! of 4 (0 gives 0, 1 gives 4, 4 gives 4, 5 gives 8).
constexpr std::uint64_t len_with_pad(std::uint64_t count) {
    return (count + 3) & ~std::uint64_t{3};
}

//! A value that does not fit the field it is written to (a version above 31, options above 255,
//! an id of more than 65535 bytes); its text names the field and the value.
class RangeError : public util::Error {
  public:
    using Error::Error;
};

struct MimePart;
struct MimeMultipart;

//! A payload type: one DIME type-name format (its code, `tnf`) and the type's value (a media
//! type or a URI, empty where the format has none). Only the MIME conversion uses them: a record
//! carries its type name as raw bytes, and writing always declares the media-type format.
class Type {
  public:
    virtual ~Type() = default;

    //! The type-name format code.
    [[nodiscard]] int tnf() const noexcept { return tnf_; }
    [[nodiscard]] const std::string& value() const noexcept { return value_; }
    //! The text form: "<unchanged>", "<?>", "<none>", "<unsupported>", or the value of a media
    //! type or URI.
    [[nodiscard]] virtual std::string str() const = 0;
    //! A MIME part whose content type stands for the type: application/octet-stream, unless the
    //! class says otherwise (dime_mime.cpp). Throws util::ValueError for a media type without
    //! exactly one "/".
    [[nodiscard]] virtual MimePart as_mime() const;

    //! The payload type of type-name format `tnf` (0 to 15, else util::ValueError) with `value`:
    //! the class of that code, or UnsupportedType for codes 5 to 15. Throws util::ValueError when
    //! the class refuses the value.
    [[nodiscard]] static std::unique_ptr<Type> load_string(int tnf, std::string value);

  protected:
    //! Throws util::ValueError for a value of more than 65535 characters, or a non-empty value
    //! where the class requires an empty one.
    Type(int tnf, bool require_empty_value, std::string value);

  private:
    int tnf_;
    std::string value_;
};

//! The type of the middle and last chunks of a chunked payload.
class UnchangedType final : public Type {
  public:
    static constexpr int code = 0;
    static constexpr bool require_empty_value = true;
    explicit UnchangedType(std::string value = {});
    [[nodiscard]] std::string str() const override { return "<unchanged>"; }
};

//! A type given as a media type (text/xml).
class MediaType final : public Type {
  public:
    static constexpr int code = 1;
    static constexpr bool require_empty_value = false;
    explicit MediaType(std::string value = {});
    [[nodiscard]] std::string str() const override { return value(); }
    //! A part of the media type's major and minor type.
    [[nodiscard]] MimePart as_mime() const override;
};

//! A type given as a URI.
class TypeByUri final : public Type {
  public:
    static constexpr int code = 2;
    static constexpr bool require_empty_value = false;
    explicit TypeByUri(std::string value = {});
    [[nodiscard]] std::string str() const override { return value(); }
    //! text/xml for the SOAP envelope namespace, else application/octet-stream.
    [[nodiscard]] MimePart as_mime() const override;
};

//! A payload of unknown type.
class UnknownType final : public Type {
  public:
    static constexpr int code = 3;
    static constexpr bool require_empty_value = true;
    explicit UnknownType(std::string value = {});
    [[nodiscard]] std::string str() const override { return "<?>"; }
};

//! No type and no payload.
class NoneType final : public Type {
  public:
    static constexpr int code = 4;
    static constexpr bool require_empty_value = true;
    explicit NoneType(std::string value = {});
    [[nodiscard]] std::string str() const override { return "<none>"; }
};

//! Any other type-name format; keeps the code it was given, unchecked. It has no code of its
//! own, so load_string never picks it by code.
class UnsupportedType final : public Type {
  public:
    static constexpr bool require_empty_value = false;
    explicit UnsupportedType(int tnf, std::string value = {});
    [[nodiscard]] std::string str() const override { return "<unsupported>"; }
};

using TypePtr = std::shared_ptr<const Type>;
//! A record's type: the type name's raw bytes (what the wire carries and what reading gives), or
//! a payload type object, which only the MIME conversion takes.
using RecordType = std::variant<Bytes, TypePtr>;

class BufferedReader;

//! One DIME record. The fields are the record's; a field of length 0 that was read comes back
//! absent (not empty).
class Record {
  public:
    //! The version of a record read is none of SUPPORTED_VERSIONS: "Unsupported DIME version 2".
    class UnsupportedVersion : public util::Error {
      public:
        explicit UnsupportedVersion(int version,
                                    std::source_location where = std::source_location::current());
        [[nodiscard]] int version() const noexcept { return version_; }

      private:
        int version_;
    };

    //! Checks `mb`, `me` and `cf` (0 or 1; a bool counts as one of them), else util::ValueError;
    //! nothing else is checked at construction.
    Record(std::optional<RecordType> type, std::optional<Bytes> data,
           std::optional<Bytes> id = std::nullopt, std::optional<int> options = 0, int mb = 0,
           int me = 0, int cf = 0, int version = DEFAULT_VERSION, std::uint64_t total_len = 0);

    std::optional<RecordType> type;
    std::optional<Bytes> data;
    std::optional<Bytes> id;
    //! The first option byte, 0 to 255; none after reading a record without option bytes.
    std::optional<int> options;
    int mb;  //!< message begin
    int me;  //!< message end
    int cf;  //!< chunk flag: the payload goes on in the next record
    int version;
    //! The bytes the record took on the stream it was read from; 0 for a record built here.
    std::uint64_t total_len;

    //! The type's bytes, or null when the type is missing or a payload type object.
    [[nodiscard]] const Bytes* type_bytes() const noexcept;

    //! The bytes the record takes on the wire. Throws as save() does.
    [[nodiscard]] std::uint64_t wire_size() const;
    //! Appends the record in the wire layout to `out`. Throws RangeError for a value that does
    //! not fit its field (version outside 0 to 31, options outside 0 to 255, an id or type of
    //! more than 65535 bytes, data of more than 4294967295), util::TypeError for a missing type,
    //! data or options or a type that is a payload type object, util::ValueError for a flag
    //! other than 0 or 1; the first field in wire order that cannot be written decides, and
    //! `out` is then left as it was.
    void save(Bytes& out) const;

    //! Reads one record (dime_reader.hpp): the record, or the terminating record when the
    //! stream ends before the type field is complete (type and data empty, ME set, total_len the
    //! bytes of the fields completed, their padding counted). `do_debug` logs each step at
    //! debug level; the end of the stream before a field's first byte is logged whatever it says
    //! ("EOF reached"). Throws IncompleteReadError when the stream ends inside the data,
    //! UnsupportedVersion right after the first byte, RecordTooLarge right after the header,
    //! and whatever the stream throws.
    [[nodiscard]] static Record load(BufferedReader& stream, bool do_debug = false);
    //! Reads records up to and including the first with `me` set, in stream order, chunks kept
    //! apart; the bytes after it stay unread. Throws as load() does.
    [[nodiscard]] static std::vector<Record> load_all(BufferedReader& stream);

    //! One MIME part carrying the record (dime_mime.cpp). Throws util::TypeError when the type
    //! is not a payload type object, and what the type's as_mime() throws.
    [[nodiscard]] MimePart as_mime() const;

    friend bool operator==(const Record&, const Record&) = default;
};

//! An ordered message of records with an index from record id to record, built once when the
//! message is made: of several records with the same id (a missing id included) the last is
//! found. The records can be changed in place but not added or taken away, and the index stays
//! as it was built.
class Message {
  public:
    explicit Message(std::vector<Record> records);

    [[nodiscard]] const std::vector<Record>& records() const noexcept { return records_; }
    [[nodiscard]] auto begin() const noexcept { return records_.begin(); }
    [[nodiscard]] auto end() const noexcept { return records_.end(); }

    //! The record at `position` (negative: from the end). Throws util::IndexError outside.
    [[nodiscard]] Record& operator[](std::ptrdiff_t position);
    [[nodiscard]] const Record& operator[](std::ptrdiff_t position) const;
    //! The record the index holds for `id`. Throws util::KeyError for an id it does not hold.
    [[nodiscard]] Record& operator[](const std::optional<Bytes>& id);
    [[nodiscard]] const Record& operator[](const std::optional<Bytes>& id) const;

    //! Clears MB and ME of every record, then sets MB on the first and ME on the last; CF stays.
    //! Throws util::IndexError for a message without records.
    void normalize();
    //! Normalises the message, then appends its records to `out`, in one piece: on a failure
    //! (as Record::save, or util::IndexError without records) `out` is left as it was.
    void save(Bytes& out);

    //! Message::load reads a whole message: the records of Record::load_all.
    [[nodiscard]] static Message load(BufferedReader& stream);

    //! A multipart/mixed MIME message of one part per record, in order, chunks not joined
    //! (dime_mime.cpp). Throws as Record::as_mime does.
    [[nodiscard]] MimeMultipart as_mime() const;

  private:
    [[nodiscard]] std::size_t index_of(std::ptrdiff_t position) const;
    [[nodiscard]] std::size_t index_of(const std::optional<Bytes>& id) const;

    std::vector<Record> records_;
    std::map<std::optional<Bytes>, std::size_t> by_id_;
};

//! The text form of a payload type.
inline std::string py_str(const Type& type) { return type.str(); }
//! "<xmla.dime.Record with id=None, type=b'text/xml', flags=mb,me, options=0": flags the names
//! of those set, joined by ",", or 0; bytes as Python prints them; no closing ">".
std::string py_repr(const Record& record);
//! "<xmla.dime.Message with records=[<record>, <record>]>".
std::string py_repr(const Message& message);

}  // namespace vexa::xmla::dime
