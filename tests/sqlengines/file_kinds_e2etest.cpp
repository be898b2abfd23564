// DBF, HTML and xlsb connections of the built service over HTTP: each kind added, its tables
// listed and a saved query on it run; a DBF file whose text does not decode answers status 400
// with the reader's message.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/python_fixture.hpp"
#include "support/service_site.hpp"
#include "support/workbook_fixtures.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class FileKinds : public ::testing::Test {
  protected:
    //! Adds a connection of `engine` on `root` with `options`; answers its key.
    std::string add(const std::string& engine, const fs::path& root, Json options = {}) {
        if (options.is_null()) options = Json::object();
        options["root_path"] = root.string();
        return site_
            .ok("POST", "/connection/add",
                {{"name", engine + " files"}, {"engine", engine}, {"custom_options", options}})
            .value("connection_key", "");
    }
    //! The data of `query` saved on the connection `key` and run.
    Json run(const std::string& key, const std::string& query) {
        const std::string query_key = site_
                                          .ok("POST", "/query/add",
                                              {{"name", query},
                                               {"query", query},
                                               {"connection_key", key},
                                               {"description", ""}})
                                          .value("query_key", "");
        const Json answer = site_.ok("POST", "/query/execute?query_key=" + query_key);
        EXPECT_EQ(answer["error"], "") << answer;
        return answer["data"];
    }
    Json tables(const std::string& key) {
        return site_.ok("GET", "/connection/get_tables?connection_key=" + key);
    }
    fs::path folder(const std::string& name) {
        const fs::path path = site_.service().folder() / "data" / name;
        fs::create_directories(path);
        return path;
    }

    ServiceSite site_{"salt"};
};

TEST_F(FileKinds, EachKindIsListedAndQueried) {
    const fs::path dbf = folder("dbf");
    run_python(R"(
import dbf
t = dbf.Table('people', 'name C(20); qty N(5,0)', dbf_type='db3', codepage='cp866')
t.open(dbf.READ_WRITE)
t.append(('Пётр', 2))
t.append(('Иван', 1))
t.close()
)",
               dbf);
    const std::string dbf_key = add("dbf", dbf);
    EXPECT_EQ(tables(dbf_key), Json::parse(R"(["people"])"));
    // Texts keep the blanks that fill their field, as python's dbf gives them.
    EXPECT_EQ(run(dbf_key, "SELECT name, qty FROM people ORDER BY qty"),
              Json::parse(R"([["Иван                ", 1], ["Пётр                ", 2]])"));

    const fs::path html = folder("html");
    std::ofstream(html / "sales.htm")
        << "<table><tr><th>city</th><th>sum</th></tr><tr><td>Тверь</td><td>7</td></tr></table>"
           "<p>and</p><table><tr><th>x</th></tr><tr><td>1.5</td></tr></table>";
    const std::string html_key = add("html", html);
    EXPECT_THAT(tables(html_key), ::testing::UnorderedElementsAre("sales_1", "sales_2"));
    EXPECT_EQ(run(html_key, "SELECT city, sum FROM sales_1"), Json::parse(R"([["Тверь", 7]])"));

    // The binary workbook is a real one of tests/data/workbooks.
    const fs::path xlsb = folder("xlsb");
    fs::copy_file(workbook_fixture("issues.xlsb"), xlsb / "issues.xlsb");
    const std::string xlsb_key = add("excel_binary", xlsb, {{"sheet_name", "issue2,issue6"}});
    EXPECT_THAT(tables(xlsb_key),
                ::testing::UnorderedElementsAre("issues_issue2", "issues_issue6"));
    EXPECT_EQ(run(xlsb_key, "SELECT * FROM issues_issue2 ORDER BY 1"),
              Json::parse(R"([[2, "b"], [3, "c"]])"));
}

TEST_F(FileKinds, ADbfTextThatDoesNotDecodeAnswers400) {
    const fs::path dbf = folder("broken");
    run_python(R"(
import dbf
t = dbf.Table('broken', 'a C(5)', dbf_type='db3', codepage='cp1251')
t.open(dbf.READ_WRITE)
t.append(('абв',))
t.close()
data = bytearray(open('broken.dbf', 'rb').read())
data[data.index(b'\xe1')] = 0x98
open('broken.dbf', 'wb').write(bytes(data))
)",
               dbf);
    const std::string key = add("dbf", dbf);
    const auto answer = site_.call("GET", "/connection/get_tables?connection_key=" + key);
    EXPECT_EQ(answer.status(), 400) << answer.message.body();
    const Json body = Json::parse(answer.message.body());
    EXPECT_EQ(body["type"], "KnownError");
    EXPECT_THAT(body["message"].get<std::string>(),
                ::testing::HasSubstr("Ошибка чтения данных 'CP1251' codec can't decode byte 0x98"));
}

}  // namespace
}  // namespace vexa::test
