/*
 * Supplies the loader's name to the DuckDB file base and registers a class record derived from
 * that base's.
 */
#include "sqlengines/parquet_.hpp"

namespace vexa::sqlengines {

std::string_view EngineConnectionParquet::load_function() const { return "read_parquet"; }

core::EngineClass parquet_engine_class() {
    core::EngineClass engine = duckdb_file_engine_class().derive("EngineConnectionParquet");
    engine.name = "parquet";
    engine.display_name = "Parquet Files";
    engine.icon_file = "parquet.svg";
    engine.extensions = {"parquet"};
    // Set on the derived record so that the engine built is this class, whose load_function()
    // selects read_parquet.
    engine.factory = core::engine_factory<EngineConnectionParquet>();
    return engine;
}

void register_parquet() { core::engine_registry().register_engine(parquet_engine_class()); }

}  // namespace vexa::sqlengines
