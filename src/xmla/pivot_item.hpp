#pragma once
// The member and measure items a backend reports for its cube: a PivotItem is one column of
// one table offered as a hierarchy, a MeasureItem one measure. The schema rowsets read the
// names; the Execute road and the backends add what they need. Plain values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ordered_map.hpp"

namespace vexa::xmla {

struct PivotItem {
    std::string table_name;  //!< the table: the dimension [table_name]
    std::string name;        //!< the column: the hierarchy [table_name].[name]
    //! The third part of a unique name read by parse_mdx_name (normally a member key); none
    //! when the name read had no third part. A new item holds the empty text.
    std::optional<std::string> level = std::string();
    bool is_measure = false;

    //! A new item filled from `mdx_name` by parse_mdx_name (the empty text parses nothing).
    [[nodiscard]] static PivotItem from_mdx_name(std::string_view mdx_name);
    //! Sets table_name, name and level from the first unique name "[A].[B]", optionally
    //! followed by "." "&" "[C]", found in `mdx_name` (xmla/mdx_utils.hpp, find_unique_name);
    //! without one nothing changes. Never fails.
    void parse_mdx_name(std::string_view mdx_name);
};

struct MeasureItem : PivotItem {
    MeasureItem() { is_measure = true; }

    std::string mdx_name;                   //!< the measure's name in the cube
    std::optional<std::string> expression;  //!< as shown to the client
    //! The tables the measure reads, each with the columns it reads.
    util::OrderedMap<std::vector<std::string>> sources;
};

}  // namespace vexa::xmla
