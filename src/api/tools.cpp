/*
 * Three independent routes, each of which hands its arguments to a function elsewhere and shapes
 * the result into an answer. compare() renders its record with the core data writer, while the
 * other two return small JSON values. The sheet listing has an order to keep: the path is checked
 * twice before the workbook is opened.
 */
#include "api/tools.hpp"

#include <string>

#include "compat.hpp"
#include "core/common.hpp"
#include "core/compare.hpp"
#include "http/params.hpp"
#include "models/compare.hpp"
#include "sqlengines/excel.hpp"
#include "tools/network.hpp"
#include "util/input_file.hpp"
#include "util/record.hpp"

namespace vexa::api::tools {

namespace {

http::Response compare(const models::CompareSource& id1, const models::CompareSource& id2,
                       const models::CompareOptions& options) {
    // compare_data() fills this record in place. Its return value is dropped because the answer is
    // built from the record alone.
    models::CompareResult result;
    (void)core::compare::compare_data(id1, id2, options, result);
    return http::Response::json(core::MyORJSONResponse::render(util::to_json(result)));
}

http::Response get_excel_sheets(const std::string& file_path) {
    // The checks of every route that opens a caller's path: none of the service's files, no
    // NUL, and a regular file (a pipe would hold the worker for good).
    check_path_allowed(file_path);
    // Like the check before it, this refuses by throwing, so the workbook below is opened only for
    // a path that passed both.
    util::check_regular_file(file_path, util::k_workbook_file_limit);
    // Made an array from the start, so that a workbook yielding no names answers [] and not null.
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (std::string& name : sqlengines::EngineConnectionExcelFast::get_file_sheets(file_path))
        names.push_back(std::move(name));
    return http::json_response(names);
}

http::Response check_port(const std::string& host, std::int64_t port, std::int64_t timeout) {
    const vexa::tools::PortCheck check = vexa::tools::check_port_open(host, port, timeout);
    // A port that cannot be reached is an ordinary result here, told by is_open and reason, not an
    // error answer.
    return http::json_response({{"is_open", check.ok}, {"reason", check.reason}});
}

}  // namespace

http::RouteTable router() {
    http::RouteTable table("/tools", {"Tools"});
    // id1 and id2 have the same type, so the compiler would not notice if they were swapped. Only
    // the names and their order in the call to compare() keep the two sides apart.
    const auto id1 = http::body<models::CompareSource>("id1");
    const auto id2 = http::body<models::CompareSource>("id2");
    const auto options = http::body<models::CompareOptions>("options");
    // response_model names the record type that compare() serialises by hand, so the two have to
    // be changed together.
    table.add({.method = "POST",
               .path = "/compare",
               .name = "compare",
               .handler = [=](http::Args& a) { return compare(a[id1], a[id2], a[options]); },
               .params = {id1, id2, options},
               .summary = "Compare two data sources",
               .description = "Compare two data sources.\n"
                              "id is either\n"
                              "- a link to existing connection and table, or\n"
                              "- file path with setting key (how to load that kind of files).",
               .response_model = http::response_model<models::CompareResult>()});
    const auto file_path = http::query<std::string>("file_path");
    table.add({.method = "GET",
               .path = "/get_excel_sheets",
               .name = "get_excel_sheets",
               .handler = [=](http::Args& a) { return get_excel_sheets(a[file_path]); },
               .params = {file_path},
               .summary = "Get excel sheet names"});
    const auto host = http::query<std::string>("host");
    const auto port = http::query<std::int64_t>("port");
    // Five seconds apply when the caller leaves the time-out out: ?host=h&port=80 waits at most 5,
    // while adding timeout=1 waits at most 1.
    const auto timeout = http::query<std::int64_t>("timeout", 5);
    table.add({.method = "GET",
               .path = "/check_port",
               .name = "check_port",
               .handler = [=](http::Args& a) { return check_port(a[host], a[port], a[timeout]); },
               .params = {host, port, timeout},
               .summary = "Check tcp port open"});
    return table;
}

}  // namespace vexa::api::tools
