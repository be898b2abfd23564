#pragma once
// Rowset answers: a `root` element in the rowset namespace carrying an inline XML Schema of its
// columns, then one `row` per record. The schema rowsets of Discover and the rowset answers of
// Execute share it. A rowset is content of an answer (xmla/common.hpp): it is checked whole when
// it is made and then written a batch of rows at a time, never as a tree.
//
// Values are written in one text form: booleans True/False, an integral float keeps ".0"
// (3.0, 1e+16, 2.5e-05, nan, inf), a date-time as "2024-01-05 10:00:00" with six digits of
// microseconds when they are not zero. A top-level none leaves its column out of the row; a
// none inside a sub-record gives an empty element.
//
// Plain functions; a Rowset is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/datetime.hpp"
#include "xml/document.hpp"
#include "xmla/common.hpp"

namespace vexa::xmla {

//! A scalar of a record: none, text, integer, float, boolean or date-time.
using Scalar =
    std::variant<std::nullptr_t, std::string, std::int64_t, double, bool, util::DateTime>;
//! A sub-record: names and scalars, in order.
using SubRecord = std::vector<std::pair<std::string, Scalar>>;
//! An element given as a value, shared so that one element may stand in several records: like
//! a moved element, it is written only in the last row that holds it.
using ElementValue = std::shared_ptr<const xml::Document>;

//! The value of one entry of a record.
struct RowValue {
    std::variant<Scalar, ElementValue, std::vector<SubRecord>> value = Scalar(nullptr);

    RowValue() = default;
    template <class T>
    requires std::constructible_from<Scalar, T> RowValue(T&& scalar)
        : value(Scalar(std::forward<T>(scalar))) {}
    RowValue(ElementValue element) : value(std::move(element)) {}
    RowValue(std::vector<SubRecord> list) : value(std::move(list)) {}
};

//! One row: entry names and values, in column order.
using Record = std::vector<std::pair<std::string, RowValue>>;

//! The text form of a scalar (empty for none).
[[nodiscard]] std::string scalar_text(const Scalar& value);
//! Appends the text form of `value` to `out`.
void append_scalar(std::string& out, const Scalar& value);

//! The rowset of `rows` with the schema parsed from `xsd` as its first child (none or empty: no
//! schema). Throws xml::XMLSyntaxError for schema text that does not parse, util::ValueError
//! ("Invalid tag name 'x'") for an entry name that is no XML name and for a text XML cannot
//! hold; nothing is left behind.
[[nodiscard]] ContentPtr rowset_response(const std::optional<std::string>& xsd,
                                         std::vector<Record> rows);

//! "xsd:" + `s`, unless `s` is "uuid" or already begins with "xsd:" (case-sensitive).
[[nodiscard]] std::string apply_xsd_prefix(std::string_view s);

//! `tag` with every character other than ASCII letters, digits, "_", "." and "-" replaced by
//! "_x", its code point in at least four lower-case hex digits, and "_" ("Sales Amount" gives
//! "Sales_x0020_Amount"). A bad UTF-8 byte counts as U+FFFD.
[[nodiscard]] std::string escape_tag_name(std::string_view tag);

}  // namespace vexa::xmla
