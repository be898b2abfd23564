/*
 * Pins which engine names are turned into which `Dialect` values, that names and values convert
 * back and forth, and which limit form the traits of a dialect carry.
 */
#include "sql/dialect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vexa::sql {
namespace {

TEST(Dialect, FromEngineNames) {
    // A missing name and an empty one both mean generic. Other names must match exactly:
    // "Postgres" with a capital and the longer "postgresql" give unknown, not postgres.
    const struct {
        std::optional<std::string_view> name;
        Dialect dialect;
    } cases[] = {
        {std::nullopt, Dialect::generic},
        {"", Dialect::generic},
        {"clickhouse", Dialect::clickhouse},
        {"duckdb", Dialect::duckdb},
        {"hive", Dialect::hive},
        {"mysql", Dialect::mysql},
        {"oracle", Dialect::oracle},
        {"postgres", Dialect::postgres},
        {"sqlite", Dialect::sqlite},
        {"trino", Dialect::trino},
        {"tsql", Dialect::tsql},
        {"firebird", Dialect::unknown},
        {"Postgres", Dialect::unknown},
        {"postgresql", Dialect::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialect_from_name(c.name), c.dialect) << c.name.value_or("(none)");
    }
}

TEST(Dialect, NamesRoundTripAndLimitForms) {
    // `unknown` is left out because it has no limit form, as checked below; a new dialect has to
    // be added here by hand.
    for (Dialect d :
         {Dialect::generic, Dialect::clickhouse, Dialect::duckdb, Dialect::hive, Dialect::mysql,
          Dialect::oracle, Dialect::postgres, Dialect::sqlite, Dialect::trino, Dialect::tsql}) {
        EXPECT_EQ(dialect_from_name(dialect_name(d)), d) << dialect_name(d);
        EXPECT_NE(traits(d).limit_form, LimitForm::none) << dialect_name(d);
    }
    EXPECT_EQ(traits(Dialect::unknown).limit_form, LimitForm::none);
    EXPECT_EQ(traits(Dialect::tsql).limit_form, LimitForm::top);
    EXPECT_EQ(traits(Dialect::oracle).limit_form, LimitForm::fetch_first);
}

}  // namespace
}  // namespace vexa::sql
