#pragma once
// The parsed form of one MDX statement: the records that parse() fills and hands to the caller.
// They are plain values: whoever holds one owns it, may read and change every public field, and
// may copy it freely. Nothing in them refers back to the library. The records are not
// synchronised; distinct records may be used from different threads at the same time.
//
// All texts hold the UTF-8 bytes of the statement as written (no case folding, no unescaping);
// lists keep insertion order and allow duplicates unless a field says otherwise.

#include <cstdint>
#include <string>
#include <vector>

#include "mdxparse/export.hpp"

namespace mdxparse {

namespace detail {
class Parser;
}

//! One reference to a hierarchy, a member, a measure or a literal.
struct MDXPARSE_API Item {
    //! First bracketed name part (the dimension, a table here; "Measures" for measures), or the
    //! pseudo table "number" or "string" of a literal.
    std::string table;
    //! Second name part (the column or the measure name); empty for the measures pseudo item.
    std::string column;
    //! Third name part (a member key or caption, "All", "(All)"), a literal's text, or the word
    //! LEFT/RIGHT as written for items that went through those functions.
    std::string level;
    //! Set only on the pseudo item that stands for the measures placed on an axis.
    bool is_measure = false;
    //! The item names one member value (key member, literal, or LEFT/RIGHT).
    bool is_value = false;
    //! The third part is exactly "All" or "(All)".
    bool include_all = false;
    //! The children or all members of the hierarchy are asked for.
    bool include_children = false;

    //! The item's key: table + "." + column, followed by "&" + level when is_value is set and the
    //! long form is asked for. Keys compare byte-wise.
    std::string key(bool short_form = false) const;

    //! Two lines, no final line break:
    //! "  table = T, column = C, level = L" and
    //! "    is_measure=0, is_value=1, include_all=0, include_children=0".
    std::string to_string() const;
};

//! One filter condition.
struct MDXPARSE_API MDFilter {
    //! Kind of condition. The members are also reachable as MDFilter::ELEMENT and so on.
    enum class FilterMode : std::int32_t {
        ELEMENT = 0,    //!< the item's value must be one of values
        SUBSTRING = 1,  //!< the item's caption must contain values[0]
        OPERATOR = 2,   //!< the item compared with values[0] by op must hold
    };
    using enum FilterMode;

    //! The filtered hierarchy or expression.
    Item item;
    //! Member keys or captions (ELEMENT), the searched text (SUBSTRING), the literal (OPERATOR).
    std::vector<std::string> values;
    //! The comparison operator as written ("=", "<>", ">", "<", ">=", "<="); OPERATOR only.
    std::string op;
    //! The values are left out rather than kept: drill-down structures whose members stand in a
    //! set literal with a leading minus ({-...}), and slicer and subselect filters of key
    //! members read inside such a literal.
    bool exclude = false;
    FilterMode mode = FilterMode::ELEMENT;

    //! Three lines, no final line break: "  key = <long key>, exclude = 0",
    //! "    mode: 2  operator: >" and "    values=a,b" (empty values skipped).
    std::string to_string() const;
};

//! The parsed statement. A default-constructed Query is the record parse() starts from.
class MDXPARSE_API Query {
  public:
    //! Statement kind. The members are also reachable as Query::DATA_QUERY and so on.
    enum class QueryType : std::int32_t {
        NOT_PARSED = 0,    //!< no statement rule matched
        DATA_QUERY = 1,    //!< SELECT ... FROM ...
        CHILD_COUNT = 2,   //!< WITH MEMBER ... SET ... SELECT ...
        DRILLTHROUGH = 3,  //!< DRILLTHROUGH ... SELECT FROM ... WHERE ...
    };
    using enum QueryType;

    //! Items ON COLUMNS, one per item key in order of first appearance (a second ON COLUMNS axis
    //! appends its own); for a child-count query the items of its SET definition.
    std::vector<Item> columns;
    //! Items ON ROWS, likewise.
    std::vector<Item> rows;
    //! The measures named outside function arguments (column = measure name). A data query keeps
    //! only the first of each key.
    std::vector<Item> measures;
    //! ELEMENT filters of the slicer and subselects (one per column and kind: the members kept,
    //! then those left out), SUBSTRING filters of INSTR, OPERATOR filters of comparisons.
    std::vector<MDFilter> filters;
    //! The drill-down structure of DRILLDOWNMEMBER (ELEMENT filters, maybe with exclude).
    std::vector<MDFilter> structs;
    //! A statement rule matched. Check it first: after a failed parse the lists may still hold
    //! what the failed attempts collected.
    bool parsed_ok = false;
    //! DIMENSION PROPERTIES names of the columns axis, as written.
    std::vector<std::string> col_dim_properties;
    //! DIMENSION PROPERTIES names of the rows axis, as written; an axis without a clause of its
    //! own gets the names of the axis before it.
    std::vector<std::string> row_dim_properties;
    //! CELL PROPERTIES names as written; a data query without the clause holds "VALUE".
    std::vector<std::string> cell_property;
    QueryType query_type = QueryType::NOT_PARSED;
    //! The MAXROWS number of a drillthrough; 0 when absent.
    std::int32_t limit = 0;

    //! The multi-line dump of the record, for logs. Besides the public fields it shows the keys
    //! of the set the parse left open ("current set") and the item it was reading ("current
    //! item"); both are empty for a default-constructed Query.
    std::string to_string() const;

  private:
    friend class detail::Parser;

    //! What the parse left behind, shown by to_string() only.
    std::vector<std::string> current_set_;
    Item current_item_;
};

}  // namespace mdxparse
