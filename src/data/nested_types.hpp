#pragma once
// The types of nested values that an engine built from its driver's values (lists, mappings,
// JSON documents), which carry no type of their members: taken from the values themselves, so
// that the local context and result files hold a list of integers as a list of integers and a
// mapping as a structure, not as JSON text.
//
// Plain functions of their arguments; safe from any thread.

#include "data/column.hpp"
#include "data/types.hpp"

namespace vexa::data {

//! The type of `column` with the members of its nested values: a list whose elements agree
//! becomes a list of their type, a mapping a structure of the keys met in any row (in the order
//! first met; a row without one holds null there), pairs of keys and values a map. Numbers stay
//! numbers: integers and floats meet in floats, integers and decimals in decimals. Where values
//! do not agree (a text and a number, a list and a mapping), or a mapping's keys cannot name
//! structure members (empty, repeated but for letter case, or more than 100 of them), that part
//! is `object`, held as JSON text; a part without any value is `object` too. Columns of other
//! types, and nested types that name their members already, come back as they are.
DataType nested_type_of(const Column& column);

//! The documents of a column of JSON texts (DataType::json): each text read as a driver reads a
//! JSON document (data::from_json), the column typed by the values as a data frame types them
//! (data/batch_builder.hpp): objects make a structure column, arrays a list column, numbers a
//! number column. A text that is no JSON document is kept as the text it is; nulls stay null.
Column documents_of(const Column& texts);

}  // namespace vexa::data
