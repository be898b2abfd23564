#include "api/tools.hpp"

#include <string>

#include "http/params.hpp"
#include "sqlengines/excel.hpp"

namespace vexa::api::tools {

namespace {

http::Response get_excel_sheets(const std::string& file_path) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (std::string& name : sqlengines::EngineConnectionExcelFast::get_file_sheets(file_path))
        names.push_back(std::move(name));
    return http::json_response(names);
}

}  // namespace

http::RouteTable router() {
    http::RouteTable table("/tools", {"Tools"});
    const auto file_path = http::query<std::string>("file_path");
    table.add({.method = "GET",
               .path = "/get_excel_sheets",
               .name = "get_excel_sheets",
               .handler = [=](http::Args& a) { return get_excel_sheets(a[file_path]); },
               .params = {file_path},
               .summary = "Get excel sheet names"});
    return table;
}

}  // namespace vexa::api::tools
