// An Excel folder connection of the built service over HTTP: its tables and fields from the
// preview before anything is loaded, a saved query joining two sheets of one workbook, and the
// sheet listing of /tools/get_excel_sheets with its refusal of a file that is no workbook.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "http/test_client.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Writes a small workbook with libxlsxwriter and then drives a running service over HTTP against
// the folder that holds it. The workbook has to be on disk before the connection is added, and the
// connection key from that reply goes into the later table, field and query requests. The saved
// query returns a key of its own, which the execute request needs. Stopping the service comes last
// and also checks its exit code.
void write_orders(const fs::path& path) {
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_worksheet* customers = workbook_add_worksheet(book, "Customers");
    worksheet_write_string(customers, 0, 0, "id", nullptr);
    worksheet_write_string(customers, 0, 1, "name", nullptr);
    worksheet_write_number(customers, 1, 0, 1, nullptr);
    worksheet_write_string(customers, 1, 1, "Анна", nullptr);
    worksheet_write_number(customers, 2, 0, 2, nullptr);
    worksheet_write_string(customers, 2, 1, "Bob", nullptr);
    lxw_worksheet* orders = workbook_add_worksheet(book, "Orders");
    worksheet_write_string(orders, 0, 0, "customer", nullptr);
    worksheet_write_string(orders, 0, 1, "amount", nullptr);
    // Customer 1 gets 10.5 + 4.5 = 15 and customer 2 gets 3, the totals the joined query is
    // checked against.
    const double rows[][2] = {{1, 10.5}, {2, 3}, {1, 4.5}};
    for (int r = 0; r < 3; ++r) {
        worksheet_write_number(orders, r + 1, 0, rows[r][0], nullptr);
        worksheet_write_number(orders, r + 1, 1, rows[r][1], nullptr);
    }
    // libxlsxwriter writes the file here and frees the workbook with its sheets, so none of the
    // pointers may be used afterwards. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

TEST(ExcelOverHttp, AFolderConnectionListsQueriesAndJoinsItsSheets) {
    ServiceSite site("salt");
    ServiceProcess& service = site.service();
    const fs::path data = service.folder() / "books";
    fs::create_directories(data);
    write_orders(data / "shop.xlsx");

    const Json added = site.ok("POST", "/connection/add",
                               {{"name", "workbooks"},
                                {"engine", "excel"},
                                {"custom_options", {{"root_path", data.string()}}}});
    const std::string key = added.value("connection_key", "");
    ASSERT_FALSE(key.empty()) << added;
    // Both sheets are offered, so each table is named after the file's stem and the sheet.
    EXPECT_THAT(site.ok("GET", "/connection/get_tables?connection_key=" + key),
                ElementsAre("shop_Customers", "shop_Orders"));
    const Json fields = site.ok("GET", "/connection/get_fields?connection_key=" + key +
                                           "&table_name=shop_Orders&table_type=table");
    ASSERT_EQ(fields.size(), 2U) << fields;
    EXPECT_EQ(fields[0][0], "customer");

    const Json saved =
        site.ok("POST", "/query/add",
                {{"name", "totals"},
                 {"query",
                  "SELECT c.name, sum(o.amount) AS total FROM shop_Orders o JOIN shop_Customers c "
                  "ON c.id = o.customer GROUP BY c.name ORDER BY c.name"},
                 {"connection_key", key},
                 {"description", ""}});
    const Json rows = site.ok("POST", "/query/execute?query_key=" + saved.value("query_key", ""));
    // Bob comes first because Latin letters sort before Cyrillic ones in UTF-8 byte order.
    EXPECT_EQ(rows["data"], Json::parse(R"([["Bob",3.0],["Анна",15.0]])")) << rows;

    EXPECT_THAT(
        site.ok("GET", "/tools/get_excel_sheets?file_path=" + (data / "shop.xlsx").string()),
        ElementsAre("Customers", "Orders"));
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // request.
    std::ofstream(data / "notes.xlsx") << "not a workbook";
    TestClient client(service.port());
    const auto refused = client.request(
        "GET", "/tools/get_excel_sheets?file_path=" + (data / "notes.xlsx").string());
    EXPECT_EQ(refused.status(), 400) << refused.message.body();
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vexa::test
