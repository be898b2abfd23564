/*
 * Supplies the DuckDB function name for reading Parquet files and registers the engine through
 * file_engine_class(), which receives the names and extension.
 */
#include "sqlengines/parquet.hpp"

namespace vexa::sqlengines {

std::string_view EngineConnectionParquet::load_function() const { return "read_parquet"; }

core::EngineClass parquet_engine_class() {
    // Designated initialisers must keep the order in which the struct declares its fields.
    return file_engine_class<EngineConnectionParquet>({.class_name = "EngineConnectionParquet",
                                                       .name = "parquet",
                                                       .display_name = "Parquet Files",
                                                       .icon_file = "parquet.svg",
                                                       .extension = "parquet"});
}

void register_parquet() { core::engine_registry().register_engine(parquet_engine_class()); }

}  // namespace vexa::sqlengines
