#pragma once
// The member and measure items a backend reports for its cube: a PivotItem is one column of
// one table offered as a hierarchy, a MeasureItem one measure. The schema rowsets read the
// names; the Execute road and the backends add what they need. Plain values.

#include <optional>
#include <string>
#include <vector>

#include "util/ordered_map.hpp"

namespace vexa::xmla {

struct PivotItem {
    std::string table_name;  //!< the table: the dimension [table_name]
    std::string name;        //!< the column: the hierarchy [table_name].[name]
};

struct MeasureItem : PivotItem {
    std::string mdx_name;                   //!< the measure's name in the cube
    std::optional<std::string> expression;  //!< as shown to the client
    //! The tables the measure reads, each with the columns it reads.
    util::OrderedMap<std::vector<std::string>> sources;
};

}  // namespace vexa::xmla
