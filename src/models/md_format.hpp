#pragma once
// The statement format of an MDX query or an XMLA Execute: MDX (Multidimensional) or DAX
// (Tabular). Travels as its name.

#include <boost/describe/enum.hpp>

namespace vexa::models {

enum class MDFormat { Multidimensional, Tabular };
BOOST_DESCRIBE_ENUM(MDFormat, Multidimensional, Tabular)

}  // namespace vexa::models
