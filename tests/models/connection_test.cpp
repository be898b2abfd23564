/*
 * Checks the connection records where JSON enters and leaves: which input builds a record, which
 * is refused, and what is written back. It also covers the preview type given to each kind of data
 * value. Most tests read with util::from_json and then look at single fields or at the full
 * util::to_json result. Required members are tested through builds(), which turns a refusal into
 * false so that one loop can cover several record types.
 */
#include "models/connection.hpp"

#include <gtest/gtest.h>

#include "util/validation.hpp"

namespace vexa::models {
namespace {

using Json = nlohmann::ordered_json;

// Every instantiation has the same signature, so builds<R> can be stored as a plain function
// pointer in a table of cases. Only ValidationError counts as a refusal; any other exception
// escapes and fails the test.
template <class R>
bool builds(const Json& json) {
    try {
        (void)util::from_json<R>(json);
        return true;
    } catch (const util::ValidationError&) {
        return false;
    }
}

TEST(ConnectionRecords, StoredRowsBuildItemsAndIgnoreTheirOtherColumns) {
    // A stored row has more columns than the record: dbms_host has no field in ConnectionItem and
    // must not appear in the output.
    const Json row = {{"connection_id", 3},
                      {"name", "n"},
                      {"connection_key", "k"},
                      {"engine", "postgres"},
                      {"auth_id", nullptr},
                      {"dbms_host", "legacy"},
                      {"custom_options", {{"host", "h"}}}};
    const auto item = util::from_json<ConnectionItem>(row);
    EXPECT_EQ(item.connection_id, 3);
    EXPECT_EQ(item.auth_id, std::nullopt);
    // The members come out in the record's own order, not the row's: connection_key stands before
    // name here.
    EXPECT_EQ(util::to_json(item), Json({{"connection_id", 3},
                                         {"connection_key", "k"},
                                         {"name", "n"},
                                         {"engine", "postgres"},
                                         {"auth_id", nullptr},
                                         {"custom_options", {{"host", "h"}}}}));

    // Null is accepted for auth_id but not for engine.
    Json no_engine = row;
    no_engine["engine"] = nullptr;
    EXPECT_FALSE(builds<ConnectionItem>(no_engine));
}

TEST(ConnectionRecords, WhatIsRequiredAndWhatIsGiven) {
    struct Case {
        const char* name;
        // Points at one instantiation of builds(), which fixes the record type of the case.
        bool (*build)(const Json&);
        Json json;
        bool ok;
    };
    // A required engine has to be present, but it may be empty: leaving it out is refused, while
    // "" builds.
    const std::vector<Case> cases = {
        {"new connection without engine", builds<NewConnectionParams>, {{"name", "n"}}, false},
        {"new connection with empty engine",
         builds<NewConnectionParams>,
         {{"name", "n"}, {"engine", ""}},
         true},
        {"params with nothing", builds<ConnectionParams>, Json::object(), true},
        {"settings without options", builds<NewConnectionSettings>, {{"engine", "csv"}}, false},
        {"link without connection key",
         builds<ConnectionSettingLink>,
         {{"setting_key", "s"}},
         false},
        {"unknown kind",
         builds<CommonFilter>,
         {{"filter_type", "drop_all"}, {"column", "c"}, {"value", 1}},
         false},
        {"schema item with an unknown type",
         builds<SchemaItemIn>,
         {{"index", 0}, {"name", "a"}, {"dtype", "decimal"}},
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.build(c.json), c.ok) << c.name;

    const auto body = util::from_json<NewConnectionParams>({{"name", "n"}, {"engine", "csv"}});
    // The input gave neither auth_key nor custom_options, yet to_params() marks both as set. The
    // connection_key stays unset.
    const ConnectionParams params = body.to_params();
    EXPECT_TRUE(util::is_set(params, &ConnectionParams::auth_key));
    EXPECT_TRUE(util::is_set(params, &ConnectionParams::custom_options));
    EXPECT_FALSE(util::is_set(params, &ConnectionParams::connection_key));
    // Because set and null are different things, exclude_unset still writes the two nulls but
    // leaves connection_key out.
    EXPECT_EQ(util::to_json(params, {.exclude_unset = true}), Json({{"name", "n"},
                                                                    {"engine", "csv"},
                                                                    {"auth_key", nullptr},
                                                                    {"custom_options", nullptr}}));
}

TEST(ConnectionRecords, FilterValuesKeepTheirTypeAndSchemaItemsTheirDefaults) {
    // The number 5 and the text "5" must stay apart. std::get throws if the variant holds another
    // type, so each line checks the type along with the value.
    const auto number =
        util::from_json<CommonFilter>({{"filter_type", "keep_one"}, {"column", "c"}, {"value", 5}});
    EXPECT_EQ(std::get<std::int64_t>(number.value), 5);
    const auto text = util::from_json<CommonFilter>(
        {{"filter_type", "remove_one"}, {"column", "c"}, {"value", "5"}});
    EXPECT_EQ(std::get<std::string>(text.value), "5");
    EXPECT_EQ(util::to_json(text)["value"], "5");
    const auto real = util::from_json<CommonFilter>(
        {{"filter_type", "keep_one"}, {"column", "c"}, {"value", 2.5}});
    EXPECT_EQ(std::get<double>(real.value), 2.5);

    // nulls and issues are left out of the input and come back as 0 and an empty list.
    const auto out = util::from_json<SchemaItemOut>(
        {{"index", 1}, {"name", "a"}, {"dtype", "null"}, {"dtypes_detected", {"int", "string"}}});
    EXPECT_EQ(util::to_json(out), Json({{"index", 1},
                                        {"name", "a"},
                                        {"dtype", "null"},
                                        {"dtypes_detected", {"int", "string"}},
                                        {"nulls", 0},
                                        {"issues", Json::array()}}));
    EXPECT_EQ(util::to_json(ConnectionKind::xmla_proxy), "xmla_proxy");
}

TEST(ConnectionRecords, PreviewTypesFollowTheValuesKind) {
    // Signed and unsigned integers share one type. Decimal, time, interval and bytes values have
    // no preview type of their own and become string.
    const std::vector<std::pair<data::Value, DType>> cases = {
        {data::Value("t"), DType::string},
        {data::Value(true), DType::boolean},
        {data::Value(std::int64_t{1}), DType::int_},
        {data::Value(std::uint64_t{1}), DType::int_},
        {data::Value(1.5), DType::float_},
        {data::Value(util::DateTime{}), DType::datetime},
        {data::Value(util::Date{}), DType::date},
        {data::Value(data::Decimal{15, 1}), DType::string},
        {data::Value(util::Time{}), DType::string},
        {data::Value(data::Interval{}), DType::string},
        {data::Value(data::Bytes{"b"}), DType::string},
    };
    for (const auto& [value, type] : cases) EXPECT_EQ(preview_dtype(value), type);
    // Copied into strings so that the whole list is compared at once, order included.
    std::vector<std::string> names;
    for (auto name : dtypes_supported) names.emplace_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"int", "float", "string", "boolean", "datetime",
                                               "date", "duration"}));
}

TEST(ConnectionRecords, AnInterchangeFileCarriesAllFourLists) {
    // The extra braces turn each list into an array holding one object; with one pair fewer the
    // value would be the object itself.
    const Json file = {{"auth", {{{"auth_type", "basic"}, {"auth_key", "a1"}}}},
                       {"connections", {{{"engine", "csv"}, {"auth_key", "a1"}}}},
                       {"settings", nullptr},
                       {"settings_links", {{{"setting_key", "s"}, {"connection_key", "c"}}}}};
    const auto parsed = util::from_json<ConnectionsExport>(file);
    ASSERT_TRUE(parsed.auth.has_value());
    EXPECT_EQ(parsed.auth->at(0).auth_key, "a1");
    EXPECT_EQ(parsed.connections.at(0).engine, "csv");
    // A null list is accepted and reads as an empty optional.
    EXPECT_FALSE(parsed.settings.has_value());
    EXPECT_EQ(parsed.settings_links->at(0).table_name, std::nullopt);
    for (const char* key : {"auth", "connections", "settings", "settings_links"}) {
        // Each round starts from a fresh copy, so exactly one key is missing. Leaving a key out is
        // refused even for settings, where null is allowed.
        Json missing = file;
        missing.erase(key);
        EXPECT_FALSE(builds<ConnectionsExport>(missing)) << key;
    }
}

}  // namespace
}  // namespace vexa::models
