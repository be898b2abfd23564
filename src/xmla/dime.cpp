/*
 * Builds payload type objects, checks records and writes them in the wire layout. Writing has two
 * stages: a Layout built from a record does the checking and keeps pointers to its byte fields,
 * then size() and write() work from those without further checks. Record::save does this for one
 * record; Message::save first sets the begin and end flags, then builds the layouts of its whole
 * list before it appends a byte. Lookup by id goes through an index of positions made with the
 * message, so changing a record's id later does not change what is found.
 */
#include "xmla/dime.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "util/text_forms.hpp"

namespace vexa::xmla::dime {

namespace {

constexpr std::uint64_t k_max_u16 = 0xFFFF;
constexpr std::uint64_t k_max_u32 = 0xFFFFFFFF;

// Python counts a text's length in characters: the bytes that do not go on a UTF-8 sequence.
std::size_t character_count(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a sequence and are not counted: C3 A9 is one character.
    // Nothing here checks that the text is valid UTF-8.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void check_flag(int flag) {
    if (flag != 0 && flag != 1) throw util::ValueError();
}

// The highest byte goes first: 4 in width 2 runs through shifts 8 and 0 and adds 00 04. Bits above
// the width are dropped silently, so lengths must pass field_length before they get here.
void append_be(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// A null field adds nothing. A field of 5 bytes is followed by 3 zeros, one of 8 or 0 bytes by
// none.
void append_padded(Bytes& out, const Bytes* field) {
    if (field == nullptr) return;
    out += *field;
    out.append(len_with_pad(field->size()) - field->size(), '\0');
}

// A byte string's length checked against what its length field holds.
std::uint64_t field_length(std::string_view what, std::uint64_t length, std::uint64_t most) {
    if (length > most) {
        throw RangeError("DIME record " + std::string(what) + " of " + std::to_string(length) +
                         " bytes is longer than its length field holds (" + std::to_string(most) +
                         ")");
    }
    return length;
}

// The record's fields as they go on the wire, checked in wire order: the first that does not
// fit decides the error.
struct Layout {
    // The pointers lead into the given record, so a Layout must not outlive it, and the record's
    // fields must not change before write().
    unsigned first_byte = 0;
    const Bytes* id = nullptr;
    const Bytes* type = nullptr;
    const Bytes* data = nullptr;
    unsigned options = 0;

    explicit Layout(const Record& record) {
        // The flags are public and can change after the Record constructor checked them. A value
        // other than 0 or 1 would spill into neighbouring bits of the first byte.
        check_flag(record.mb);
        check_flag(record.me);
        check_flag(record.cf);
        if (record.version < 0 || record.version > 31) {
            throw RangeError("DIME version " + std::to_string(record.version) +
                             " does not fit in 5 bits (0 to 31)");
        }
        // Version 1 with mb and me set gives 8 + 4 + 2 = 14. Record::load takes the byte apart by
        // the same positions.
        first_byte = static_cast<unsigned>(record.cf | (record.me << 1) | (record.mb << 2) |
                                           (record.version << 3));
        if (record.id) {
            id = &*record.id;
            field_length("id", id->size(), k_max_u16);
        }
        type = record.type_bytes();
        if (type == nullptr) {
            throw util::TypeError(record.type ? "DIME record type must be bytes to be written"
                                              : "DIME record type is missing");
        }
        field_length("type", type->size(), k_max_u16);
        // Absent data is refused, while empty data is written with length 0. A record read with a
        // data length of 0 has absent data, so it needs an empty byte string before it can be
        // saved.
        if (!record.data) throw util::TypeError("DIME record data is missing");
        data = &*record.data;
        field_length("data", data->size(), k_max_u32);
        if (!record.options) throw util::TypeError("DIME record options are missing");
        if (*record.options < 0 || *record.options > 255) {
            throw RangeError("DIME record options " + std::to_string(*record.options) +
                             " do not fit in 1 byte (0 to 255)");
        }
        options = static_cast<unsigned>(*record.options);
    }

    // The 16 are the 12 header bytes and the 4 of the options field. With no id, the type text/xml
    // (8 bytes) and 5 bytes of data: 16 + 0 + 8 + 8 = 32. Keep it in step with write(), as callers
    // reserve by it.
    [[nodiscard]] std::uint64_t size() const {
        return 16 + (id ? len_with_pad(id->size()) : 0) + len_with_pad(type->size()) +
               len_with_pad(data->size());
    }

    void write(Bytes& out) const {
        append_be(out, first_byte, 1);
        out += '\x10';         // type-name format 1 (media type), reserved bits 0, for every record
        append_be(out, 4, 2);  // the options field is always the one byte and three zeros
        // An absent id and an empty one both write length 0 and no bytes, so the difference is
        // lost on the wire.
        append_be(out, id ? id->size() : 0, 2);
        append_be(out, type->size(), 2);
        append_be(out, data->size(), 4);
        append_be(out, options, 1);
        out.append(3, '\0');
        append_padded(out, id);
        append_padded(out, type);
        append_padded(out, data);
    }
};

std::string printed(const std::optional<Bytes>& bytes) {
    return bytes ? util::py_bytes_repr(*bytes) : std::string(util::k_py_none);
}

}  // namespace

// The checks look at value_ because the parameter has been moved from by then. tnf is stored as
// given; load_string checks its range.
Type::Type(int tnf, bool require_empty_value, std::string value)
    : tnf_(tnf), value_(std::move(value)) {
    if (character_count(value_) > k_max_u16) throw util::ValueError();
    if (require_empty_value && !value_.empty()) throw util::ValueError();
}

UnchangedType::UnchangedType(std::string value)
    : Type(code, require_empty_value, std::move(value)) {}
MediaType::MediaType(std::string value) : Type(code, require_empty_value, std::move(value)) {}
TypeByUri::TypeByUri(std::string value) : Type(code, require_empty_value, std::move(value)) {}
UnknownType::UnknownType(std::string value) : Type(code, require_empty_value, std::move(value)) {}
NoneType::NoneType(std::string value) : Type(code, require_empty_value, std::move(value)) {}
UnsupportedType::UnsupportedType(int tnf, std::string value)
    : Type(tnf, require_empty_value, std::move(value)) {}

std::unique_ptr<Type> Type::load_string(int tnf, std::string value) {
    // A type-name format is 4 bits.
    if (tnf < 0 || tnf > 15) throw util::ValueError();
    switch (tnf) {
        case UnchangedType::code:
            return std::make_unique<UnchangedType>(std::move(value));
        case MediaType::code:
            return std::make_unique<MediaType>(std::move(value));
        case TypeByUri::code:
            return std::make_unique<TypeByUri>(std::move(value));
        case UnknownType::code:
            return std::make_unique<UnknownType>(std::move(value));
        case NoneType::code:
            return std::make_unique<NoneType>(std::move(value));
        default:
            return std::make_unique<UnsupportedType>(tnf, std::move(value));
    }
}

Record::UnsupportedVersion::UnsupportedVersion(int version, std::source_location where)
    : Error(where, {version}, "Unsupported DIME version " + std::to_string(version)),
      version_(version) {}

Record::Record(std::optional<RecordType> type, std::optional<Bytes> data, std::optional<Bytes> id,
               std::optional<int> options, int mb, int me, int cf, int version,
               std::uint64_t total_len)
    : type(std::move(type)),
      data(std::move(data)),
      id(std::move(id)),
      options(options),
      mb(mb),
      me(me),
      cf(cf),
      version(version),
      total_len(total_len) {
    check_flag(mb);
    check_flag(me);
    check_flag(cf);
}

const Bytes* Record::type_bytes() const noexcept {
    return type ? std::get_if<Bytes>(&*type) : nullptr;
}

std::uint64_t Record::wire_size() const { return Layout(*this).size(); }

void Record::save(Bytes& out) const {
    // A failed check throws here, before out is touched. The reserve then makes room in one step
    // for what write() appends.
    const Layout layout(*this);
    out.reserve(out.size() + layout.size());
    layout.write(out);
}

Message::Message(std::vector<Record> records) : records_(std::move(records)) {
    // Later records overwrite earlier entries: ids a, none, a leave a at 2 and the missing id at
    // 1. Positions, unlike pointers, stay valid when the message is copied or moved.
    for (std::size_t i = 0; i < records_.size(); ++i) by_id_[records_[i].id] = i;
}

std::size_t Message::index_of(std::ptrdiff_t position) const {
    // The size is made signed so that negative positions compare properly: with 3 records, -1
    // becomes 2, while -4 becomes -1 and is refused, as is 3.
    const auto size = static_cast<std::ptrdiff_t>(records_.size());
    const std::ptrdiff_t index = position < 0 ? position + size : position;
    if (index < 0 || index >= size) throw util::IndexError("list index out of range");
    return static_cast<std::size_t>(index);
}

std::size_t Message::index_of(const std::optional<Bytes>& id) const {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) {
        // The error carries the id as a binary value, since its bytes need not be text, or null
        // for a missing id.
        throw util::KeyError(
            id ? nlohmann::ordered_json::binary({id->begin(), id->end()}) : nullptr, printed(id));
    }
    return found->second;
}

Record& Message::operator[](std::ptrdiff_t position) { return records_[index_of(position)]; }
const Record& Message::operator[](std::ptrdiff_t position) const {
    return records_[index_of(position)];
}
Record& Message::operator[](const std::optional<Bytes>& id) { return records_[index_of(id)]; }
const Record& Message::operator[](const std::optional<Bytes>& id) const {
    return records_[index_of(id)];
}

void Message::normalize() {
    if (records_.empty()) throw util::IndexError("list index out of range");
    // Clearing comes first so that marks the records brought along do not stay in the middle. A
    // single record ends up with both flags set.
    for (Record& record : records_) record.mb = record.me = 0;
    records_.front().mb = 1;
    records_.back().me = 1;
}

void Message::save(Bytes& out) {
    // Has to come first, because a Layout fixes its first byte when it is built. The flags stay
    // changed even if a record is refused below.
    normalize();
    std::vector<Layout> layouts;
    layouts.reserve(records_.size());
    std::uint64_t size = 0;
    // This pass checks and measures, the next one writes: a bad third record throws while out
    // still lacks the first two. The layouts' pointers stay valid because records_ is not changed
    // in between.
    for (const Record& record : records_) size += layouts.emplace_back(record).size();
    out.reserve(out.size() + size);
    for (const Layout& layout : layouts) layout.write(out);
}

std::string py_repr(const Record& record) {
    std::string out = "<xmla.dime.Record with id=" + printed(record.id) + ", type=";
    // A null payload type pointer is printed like a missing type and is not dereferenced.
    if (const Bytes* bytes = record.type_bytes()) {
        out += util::py_bytes_repr(*bytes);
    } else if (record.type && std::get<TypePtr>(*record.type)) {
        out += std::get<TypePtr>(*record.type)->str();
    } else {
        out += util::k_py_none;
    }
    std::vector<std::string> flags;
    if (record.mb) flags.emplace_back("mb");
    if (record.me) flags.emplace_back("me");
    if (record.cf) flags.emplace_back("cf");
    out += ", flags=";
    out += flags.empty() ? "0" : util::py_join(",", flags);
    out += ", options=";
    out += record.options ? std::to_string(*record.options) : std::string(util::k_py_none);
    return out;
}

std::string py_repr(const Message& message) {
    std::vector<std::string> records;
    for (const Record& record : message) records.push_back(py_repr(record));
    return "<xmla.dime.Message with records=[" + util::py_join(", ", records) + "]>";
}

}  // namespace vexa::xmla::dime
