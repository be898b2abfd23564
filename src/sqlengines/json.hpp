#pragma once
// The JSON engine ("json"): each .json file of the file set becomes one table through DuckDB's
// read_json, with the reader options auto_detect and records as its arguments; everything else
// is the file engine base's. Stateless beyond it.

#include <string>
#include <vector>

#include "core/engine_registry.hpp"
#include "models/common.hpp"
#include "sqlengines/file_duckdb.hpp"

namespace vexa::sqlengines {

class EngineConnectionJson : public EngineConnectionDuckDBFile {
  public:
    using EngineConnectionDuckDBFile::EngineConnectionDuckDBFile;

    //! "read_json".
    [[nodiscard]] std::string_view load_function() const override;
    //! auto_detect, records.
    [[nodiscard]] std::vector<std::string> load_function_params() const override;
};

//! "Auto Detect", bool, default true (one record for the whole process).
[[nodiscard]] const models::UserOption& auto_detect_option();
//! "Records", a choice of "auto", "true" and "false", default "auto".
[[nodiscard]] const models::UserOption& records_option();
//! The base's option form, then auto_detect_option() and records_option().
[[nodiscard]] std::vector<models::UserOption> json_options();

//! The class: "EngineConnectionJson", name "json", display "JSON Files", icon "json.svg",
//! extension "json", the form json_options().
[[nodiscard]] core::EngineClass json_engine_class();

//! Registers the class in the engine registry (start-up).
void register_json();

}  // namespace vexa::sqlengines
