#pragma once
// The formats of result files (models.export). Writing a result file, and the target path a user
// gave turned into the path of the file to write, are in catalogue/export.hpp. Plain values.

#include <boost/describe.hpp>

namespace vexa::models {

//! Result file formats; each travels as its name ("csv").
enum class ExportFormat { csv, xlsx, parquet, json };
BOOST_DESCRIBE_ENUM(ExportFormat, csv, xlsx, parquet, json)

}  // namespace vexa::models
