/*
 * Works out the types of nested values from the values themselves, and turns JSON texts into typed
 * columns. type_of() types one value and calls itself for its parts; unify() joins two types into
 * one for both, with null as the neutral start and object as the end that nothing leaves.
 * nested_type_of() folds the two over a column's rows and runs finish() once afterwards, because a
 * part that is still null may get its type from a later row. documents_of() stands apart: it
 * parses each text and leaves the typing to ColumnBuilder.
 */
#include "data/nested_types.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "data/batch_builder.hpp"
#include "util/ascii.hpp"

namespace vexa::data {

namespace {

// A mapping with more distinct keys than this is a dictionary of data, not a record.
constexpr std::size_t k_max_members = 100;

// These three are the only integer types that type_of() produces.
bool is_whole(TypeId id) {
    return id == TypeId::int64 || id == TypeId::uint64 || id == TypeId::int128;
}

// Declared ahead because type_of() and merge_members() call unify() for their parts.
DataType unify(DataType a, DataType b);

DataType type_of(const Value& value);

// The element type is the single, nameless child; unify() reads it back as children[0].
DataType list_of(DataType element) {
    DataType list = make_type(TypeId::list);
    list.children.push_back(Field{"", std::move(element)});
    return list;
}

DataType type_of(const Value& value) {
    struct Visitor {
        DataType operator()(std::monostate) const { return make_type(TypeId::null); }
        DataType operator()(bool) const { return make_type(TypeId::boolean); }
        DataType operator()(std::int64_t) const { return make_type(TypeId::int64); }
        // 5 becomes int64 and 9223372036854775808 becomes uint64. Were 5 typed uint64, a column
        // with 5 and -5 would widen to int128 for no reason.
        DataType operator()(std::uint64_t v) const {
            // A JSON document's non-negative integers arrive unsigned.
            return make_type(
                v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? TypeId::int64
                    : TypeId::uint64);
        }
        DataType operator()(Int128) const { return make_type(TypeId::int128); }
        DataType operator()(double) const { return make_type(TypeId::float64); }
        // The precision is fixed at 38 and only the scale comes from the value, so unify() has
        // nothing but scales to compare.
        DataType operator()(const Decimal& v) const { return make_decimal(38, v.scale); }
        DataType operator()(const std::string&) const { return make_type(TypeId::string); }
        DataType operator()(const Bytes&) const { return make_type(TypeId::bytes); }
        DataType operator()(util::Date) const { return make_type(TypeId::date); }
        DataType operator()(util::Time) const { return make_type(TypeId::time); }
        // Only the presence of an offset enters the type, not its size, so times at +01:00 and
        // +02:00 still agree.
        DataType operator()(const Timestamp& v) const {
            return make_datetime(TimeUnit::micro, v.value.utc_offset.has_value(), 0);
        }
        DataType operator()(const Interval&) const { return make_type(TypeId::interval); }
        DataType operator()(const List& v) const {
            // An empty list stays a list of null, which a later row can still fill: [] and then
            // [1] give a list of int64.
            DataType element = make_type(TypeId::null);
            for (const Value& item : v.items) element = unify(std::move(element), type_of(item));
            return list_of(std::move(element));
        }
        DataType operator()(const Dict& v) const {
            DataType structure = make_type(TypeId::structure);
            // Each item joins as a structure of one member, so a key that comes twice has its
            // value types unified instead of making a second member.
            for (const DictItem& item : v.items) {
                DataType member;
                member.id = TypeId::structure;
                member.children.push_back(Field{item.key, type_of(item.value)});
                structure = unify(std::move(structure), std::move(member));
            }
            return structure;
        }
        DataType operator()(const Map& v) const {
            DataType key = make_type(TypeId::null);
            DataType mapped = make_type(TypeId::null);
            for (const MapItem& item : v.items) {
                key = unify(std::move(key), type_of(item.key));
                mapped = unify(std::move(mapped), type_of(item.value));
            }
            DataType map = make_type(TypeId::map);
            map.children.push_back(Field{"key", std::move(key)});
            map.children.push_back(Field{"value", std::move(mapped)});
            return map;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

// The members of both structures, in the order first met, each of the type both agree on.
DataType merge_members(DataType a, DataType b) {
    // Names are compared exactly here, so "ID" and "id" stay two members until finish() rejects
    // the pair. Merging {a: 1} with {b: "x", a: 2.5} gives a as float64, then b as string.
    for (Field& member : b.children) {
        auto same = std::find_if(a.children.begin(), a.children.end(),
                                 [&](const Field& field) { return field.name == member.name; });
        if (same == a.children.end()) {
            a.children.push_back(std::move(member));
        } else {
            same->type = unify(std::move(same->type), std::move(member.type));
        }
    }
    return a;
}

DataType unify(DataType a, DataType b) {
    // Null gives way to the other type, so a missing value never spoils what the other rows agree
    // on.
    if (a.id == TypeId::null) return b;
    if (b.id == TypeId::null) return a;
    if (a.id == TypeId::object || b.id == TypeId::object) return make_type(TypeId::object);
    if (is_whole(a.id) && is_whole(b.id)) {
        // int64 and uint64 meet in int128, since neither can hold both -1 and 9223372036854775808.
        return a.id == b.id ? a : make_type(TypeId::int128);
    }
    const bool a_number = is_whole(a.id) || a.id == TypeId::decimal;
    const bool b_number = is_whole(b.id) || b.id == TypeId::decimal;
    if ((a_number || a.id == TypeId::float64) && (b_number || b.id == TypeId::float64)) {
        if (a.id == TypeId::float64 || b.id == TypeId::float64) return make_type(TypeId::float64);
        // Integers and decimals meet in a decimal of the larger scale.
        const std::uint8_t scale = std::max(a.id == TypeId::decimal ? a.scale : std::uint8_t{0},
                                            b.id == TypeId::decimal ? b.scale : std::uint8_t{0});
        return make_decimal(38, scale);
    }
    // Past this line both ids are equal, so the cases below may rely on both sides having children
    // of the same layout.
    if (a.id != b.id) return make_type(TypeId::object);
    switch (a.id) {
        case TypeId::list:
            // A disagreement stays inside the list: [1] and ["a"] give a list of object, not a
            // bare object.
            return list_of(unify(std::move(a.children[0].type), std::move(b.children[0].type)));
        case TypeId::structure:
            return merge_members(std::move(a), std::move(b));
        case TypeId::map:
            a.children[0].type =
                unify(std::move(a.children[0].type), std::move(b.children[0].type));
            a.children[1].type =
                unify(std::move(a.children[1].type), std::move(b.children[1].type));
            return a;
        default:
            // Naive and aware date-times do not meet.
            return a == b ? a : make_type(TypeId::object);
    }
}

// The type as a table holds it: parts without any value, and mappings whose keys cannot name
// members, are JSON.
DataType finish(DataType type) {
    switch (type.id) {
        case TypeId::null:
            return make_type(TypeId::object);
        case TypeId::list:
        case TypeId::map:
            // The container itself is kept and only its parts are settled, so a list of null
            // becomes a list of object.
            for (Field& child : type.children) child.type = finish(std::move(child.type));
            return type;
        case TypeId::structure: {
            // The size is tested after all rows are merged, so many small mappings with different
            // keys can pass the limit together.
            if (type.children.empty() || type.children.size() > k_max_members) {
                return make_type(TypeId::object);
            }
            std::unordered_set<std::string> names;
            for (Field& member : type.children) {
                // The set holds lower-cased names, so "Key" and "key" clash. One bad name makes
                // the whole structure an object, whatever its other members were.
                if (member.name.empty() || !names.insert(util::ascii_lower(member.name)).second) {
                    return make_type(TypeId::object);
                }
                member.type = finish(std::move(member.type));
            }
            return type;
        }
        default:
            return type;
    }
}

}  // namespace

DataType nested_type_of(const Column& column) {
    const DataType& given = column.type();
    // A nested type without children is one whose members are still unknown; only such a type is
    // worked out from the rows.
    const bool open =
        (given.id == TypeId::list || given.id == TypeId::structure || given.id == TypeId::map) &&
        given.children.empty();
    if (!open) return given;
    DataType found = make_type(TypeId::null);
    for (std::size_t row = 0; row < column.size(); ++row) {
        if (!column.is_valid(row)) continue;
        found = unify(std::move(found), type_of(column.nested(row)));
        // No later row can change object, so the rest need not be read.
        if (found.id == TypeId::object) break;
    }
    // Without a single typed value the given type is returned still open; finish() would have
    // turned it into object.
    if (found.id == TypeId::null) return given;
    return finish(std::move(found));
}

Column documents_of(const Column& texts) {
    // Each pass of the loop appends exactly one entry, nulls included, which keeps the rows
    // aligned with those of texts.
    ColumnBuilder documents;
    for (std::size_t row = 0; row < texts.size(); ++row) {
        if (!texts.is_valid(row)) {
            documents.null();
            continue;
        }
        const std::string_view text = texts.text(row);
        // A column of the format "json" may still hold a text that is none (a MariaDB column
        // whose check was dropped): nothing of it is lost.
        nlohmann::ordered_json document =
            nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
        // With exceptions off, the parser reports a malformed text as a discarded value. The
        // ordered document keeps an object's keys in the order of the text.
        if (document.is_discarded()) {
            documents.string(text);
        } else {
            documents.value(from_json(document));
        }
    }
    return documents.finish();
}

}  // namespace vexa::data
