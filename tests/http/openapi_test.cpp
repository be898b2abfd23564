/*
 * Compares the OpenAPI document generated for a sample API with a stored text, and checks how
 * operation ids are formed and what an API without routes describes. The sample covers the shapes
 * that matter to the document: query and body parameters, dependencies, tags, titles and optional
 * bodies. Struct and enum descriptions made with Boost.Describe supply the names for the schemas.
 * Routes are collected in tables, and the tables are then included in the Api before the document
 * is asked for.
 */
#include "http/openapi.hpp"

#include <gtest/gtest.h>

#include "http/api.hpp"
#include "support/golden.hpp"

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

enum class TableType { view, table };
BOOST_DESCRIBE_ENUM(TableType, view, table)

struct NewAuthData {
    std::optional<std::string> name;
    std::string auth_type;
    std::optional<util::JsonObject> content;
    // A plain string has nothing in its type or initialiser that says it must be sent, so the
    // requirement is stated here.
    static constexpr util::FieldInfo field_info[] = {{.member = "auth_type", .required = true}};
};
BOOST_DESCRIBE_STRUCT(NewAuthData, (), (name, auth_type, content))

struct ConnectionParams {
    std::optional<std::string> connection_key;
    std::int64_t port = 5432;
};
BOOST_DESCRIBE_STRUCT(ConnectionParams, (), (connection_key, port))

Response nothing(Args&) { return json_response(nullptr); }

// A small API in the shapes the service's routes take.
std::unique_ptr<Api> sample_api() {
    auto api = std::make_unique<Api>(ApiOptions{.version = "09.26.11.02"});
    RouteTable service;
    service.add({.method = "GET",
                 .path = "/show_file_content",
                 .name = "getLogRecords",
                 .handler = nothing,
                 .params = {query<std::string>("path")}});
    service.add({.method = "GET",
                 .path = "/config",
                 .name = "get_config",
                 .handler = nothing,
                 .description = "Return proxy configuration"});
    service.add({.method = "POST",
                 .path = "/edit_settings",
                 .name = "edit_settings",
                 .handler = nothing,
                 .params = {body<util::JsonObject>("settings")}});
    api->include(service);

    // One dependency serves two routes. Its own query parameter, auth_key, belongs to the request
    // of each route that uses it.
    const auto auth_key_dep = dependency("get_auth_id", {query<std::string>("auth_key")},
                                         [](Args&) { return std::int64_t{1}; });
    RouteTable auth("/auth", {"auth"});
    auth.add({.method = "POST",
              .path = "/info",
              .name = "auth_info_post",
              .handler = nothing,
              .params = {auth_key_dep}});
    // auth_key is declared twice here, as required by the dependency and with the default "x" by
    // the route itself. A name may repeat between a dependency and its route, though not within
    // one parameter list.
    auth.add({.method = "GET",
              .path = "/info",
              .name = "auth_info",
              .handler = nothing,
              .params = {auth_key_dep, query<bool>("is_admin", false),
                         query<std::string>("auth_key", "x"), query<TableType>("table_type")},
              .summary = "Info about stored auth data",
              .tags = {"auth", "preview"}});
    auth.add({.method = "POST",
              .path = "/new",
              .name = "auth_new",
              .handler = nothing,
              .params = {body<NewAuthData>("item")},
              .summary = "Create auth data"});
    // With several body parameters the request body is an object with one member per parameter,
    // while /new above takes its single body parameter as the whole body.
    auth.add({.method = "POST",
              .path = "/update_custom_option",
              .name = "update_custom_option",
              .handler = nothing,
              .params = {query<std::string>("name"), body<ConnectionParams>("params"),
                         body<std::optional<NewAuthData>>("auth_params", std::nullopt),
                         body<std::int64_t>("limit", 10).titled("Row limit")}});
    api->include(auth);
    return api;
}

TEST(OpenApi, DescribesEveryDeclaredRouteAsClientsHaveAlwaysReadIt) {
    const auto api = sample_api();
    const Json expected = Json::parse(vexa::test::read_golden("http/openapi/sample_api.json"));
    const Json& doc = api->openapi();
    // Member order is part of the document: compare the texts.
    EXPECT_EQ(doc.dump(2), expected.dump(2));
    // Equal addresses show that the second call returns the same object and does not build
    // another.
    EXPECT_EQ(&api->openapi(), &doc);  // made once
}

TEST(OpenApi, OperationIdsReplaceEveryNonWordCharacterOfThePath) {
    // The id is the name, the path with each non-word character turned into an underscore, and the
    // method in lower case: get_config + _config + _get.
    EXPECT_EQ(operation_id("get_config", "/config", "GET"), "get_config_config_get");
    // Neighbouring underscores are not merged: "}/{" becomes three, and the final "}" and the
    // separator before "post" make two.
    EXPECT_EQ(operation_id("xmla_root", "/xmla/{route_type}/{model_key}", "POST"),
              "xmla_root_xmla__route_type___model_key__post");
    EXPECT_EQ(operation_id("f", "/a-b.c", "DELETE"), "f_a_b_c_delete");
}

TEST(OpenApi, AnApiWithoutRoutesOfItsOwnDescribesNothing) {
    // With empty options the title and version fall back to the values expected below.
    const Api api(ApiOptions{});
    EXPECT_EQ(api.openapi(), Json::parse(R"({"openapi": "3.1.0",
        "info": {"title": "FastAPI", "version": "0.1.0"}, "paths": {}})"));
}

}  // namespace
}  // namespace vexa::http
