#pragma once
// The Parquet engine ("parquet"): each .parquet file of the file set becomes one table through
// DuckDB's read_parquet; everything else is the file engine base's. Stateless beyond it.

#include "core/engine_registry.hpp"
#include "sqlengines/file_duckdb.hpp"

namespace vexa::sqlengines {

class EngineConnectionParquet : public EngineConnectionDuckDBFile {
  public:
    using EngineConnectionDuckDBFile::EngineConnectionDuckDBFile;

    //! "read_parquet"; it takes no options.
    [[nodiscard]] std::string_view load_function() const override;
};

//! The class: "EngineConnectionParquet", name "parquet", display "Parquet Files", icon
//! "parquet.svg", extension "parquet", the base's option form.
[[nodiscard]] core::EngineClass parquet_engine_class();

//! Registers the class in the engine registry (start-up).
void register_parquet();

}  // namespace vexa::sqlengines
