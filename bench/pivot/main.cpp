// Pivots over a data model whose fact table of 10,000,000 rows lies in a DuckDB file beside two
// dimension tables, in two shapes: 95 products (96 column tuples with their All member) by 80
// stores (81 rows) with one measure SUM(amount), and the same crossed with two measures,
// SUM(amount) and SUM(units) (192 column tuples). For each shape, in one run:
//   (a) over tables already loaded: the local backend's aggregate statement with its frame
//       (VAZBackend::aggregate), the shaping and the MDDataSet written as the SOAP answer
//       (ExecuteHandler), beside DuckDB's own run and fetch of the same GROUP BY ROLLUP
//       statement on the same connection; goal at most 1.2x;
//   (b) the whole Execute over HTTP against the built service, the loading of the tables from
//       the file included, beside DuckDB's CREATE TABLE AS SELECT of the used columns from the
//       file into a new in-memory database plus that GROUP BY; goal at most 1.5x.
// The sides alternate run by run; medians are reported. The service runs with query_max_rows
// raised above the fact table's rows.
//
//   build-release-bench/bin/bench_pivot [--rows=N] [--runs=N] [--program-dir=DIR]
//
// --program-dir names the folder of the service program (and its libraries) that (b) starts,
// the build's own by default: a copy of an older build there compares two programs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/bench_support.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "mdxparse/parse.hpp"
#include "olap/vaz_backend.hpp"
#include "support/service_process.hpp"
#include "util/allocator.hpp"
#include "xmla/common.hpp"
#include "xmla/execute_handler.hpp"

namespace {

namespace duck = vexa::duck;
namespace olap = vexa::olap;
namespace xmla = vexa::xmla;
namespace data = vexa::data;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vexa::bench::median;
using vexa::bench::post;
using vexa::bench::run_command;
using vexa::bench::seconds_since;

constexpr int k_stores = 80;
constexpr int k_products = 95;

constexpr const char* k_rows_axis =
    " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
    "Hierarchize({DrilldownLevel({[store].[name].[All]})}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model] ";

// The FROM clause and the grouping the backend writes for both shapes (VAZBackend::get_data_sql):
// the names are text, so each is grouped as the member it shows (a missing one as "None").
constexpr const char* k_from_and_groups =
    " FROM sales\n"
    "FULL JOIN store ON sales.store_id=store.id\n"
    "FULL JOIN product ON sales.product_id=product.id\n"
    " GROUP BY ROLLUP(COALESCE(product.name, 'None')), ROLLUP(COALESCE(store.name, 'None'))";

struct Shape {
    const char* name;
    std::string mdx;
    olap::VAZBackend::DataSql statement;
};

std::vector<Shape> shapes() {
    const std::string dimensions =
        "SELECT COALESCE(product.name, 'None') as 'product.name', COALESCE(store.name, 'None') as "
        "'store.name', ";
    const std::string grouping =
        ", GROUPING_ID(COALESCE(product.name, 'None'), COALESCE(store.name, 'None')) AS "
        "grouping_id";
    const std::vector<std::string> labels{"product.name", "store.name"};
    return {
        {"one measure, 96 x 81",
         "SELECT NON EMPTY Hierarchize({DrilldownLevel({[product].[name].[All]})})" +
             std::string(k_rows_axis) +
             "WHERE ([Measures].[Total]) CELL PROPERTIES VALUE, FORMAT_STRING",
         {.sql = dimensions + "(SUM(sales.amount)) as 'Total'" + grouping + k_from_and_groups,
          .labels = labels}},
        {"two measures, 192 x 81",
         "SELECT NON EMPTY CrossJoin(Hierarchize({DrilldownLevel({[product].[name].[All]})}), "
         "{[Measures].[Total], [Measures].[Units]})" +
             std::string(k_rows_axis) + "CELL PROPERTIES VALUE, FORMAT_STRING",
         {.sql = dimensions + "(SUM(sales.amount)) as 'Total', (SUM(sales.units)) as 'Units'" +
                 grouping + k_from_and_groups,
          .labels = labels}},
    };
}

void make_file(const fs::path& path, long rows) {
    duck::Connection file(duck::open_database(path.string()));
    file.execute(
        "CREATE TABLE sales AS SELECT i AS id, (i * 7919) % " + std::to_string(k_stores) +
        " AS store_id, (i * 104729) % " + std::to_string(k_products) +
        " AS product_id, (i % 1000) * 0.25 AS amount, 1 + i % 7 AS units, 'note ' || (i % 97) "
        "AS note "
        "FROM range(" +
        std::to_string(rows) +
        ") t(i); "
        "CREATE TABLE store AS SELECT i AS id, 'store ' || lpad(i::TEXT, 4, '0') AS name, "
        "'city ' || (i % 30) AS city FROM range(" +
        std::to_string(k_stores) +
        ") t(i); "
        "CREATE TABLE product AS SELECT i AS id, 'product ' || lpad(i::TEXT, 4, '0') AS name "
        "FROM range(" +
        std::to_string(k_products) + ") t(i)");
}

// The used columns of the three tables, copied from the file as the loading keeps them.
constexpr const char* k_copy =
    "CREATE OR REPLACE TEMP TABLE sales AS SELECT store_id, product_id, amount, units FROM "
    "f.sales; "
    "CREATE OR REPLACE TEMP TABLE store AS SELECT id, name FROM f.store; "
    "CREATE OR REPLACE TEMP TABLE product AS SELECT id, name FROM f.product";

// The backend of (a): its frame is VAZBackend::aggregate over tables already loaded.
class LoadedBackend : public xmla::XMLABackend {
  public:
    LoadedBackend(duck::Connection& local, const olap::VAZBackend::DataSql& statement)
        : XMLABackend("bench"), local_(local), statement_(statement) {}
    std::optional<data::Batch> get_data(const mdxparse::Query& query) override {
        return olap::VAZBackend::aggregate(local_, statement_, query);
    }

  private:
    duck::Connection& local_;
    const olap::VAZBackend::DataSql& statement_;
};

std::size_t fetched_rows(duck::Connection& connection, const std::string& sql) {
    data::DuckStream result(connection.query(sql));
    std::size_t rows = 0;
    while (std::optional<data::Batch> batch = result.next()) rows += batch->num_rows();
    return rows;
}

std::string soap_execute(const std::string& statement) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>"
           "<![CDATA[" +
           statement +
           "]]></Statement></Command><Properties><PropertyList><Catalog>Model</Catalog>"
           "<Format>Multidimensional</Format></PropertyList></Properties></Execute></soap:Body>"
           "</soap:Envelope>";
}

void report(const char* what, double ours, double theirs, double goal) {
    std::printf("%s: ours %.3f s, DuckDB %.3f s, ratio %.2f (goal <= %.1f)\n", what, ours, theirs,
                ours / theirs, goal);
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();
    const vexa::bench::Arguments args(argc, argv);
    const long rows = args.number("rows", 10'000'000);
    const int runs = static_cast<int>(args.number("runs", 5));
    const vexa::bench::TempFolder folder;
    const fs::path file = folder.path() / "pivot.duckdb";
    make_file(file, rows);
    std::printf("fact rows %ld, %d stores, %d products, %d runs each\n", rows, k_stores, k_products,
                runs);

    // (a) over loaded tables, on one connection.
    {
        duck::Connection local(duck::open_database(":memory:"));
        local.execute("ATTACH '" + file.string() + "' AS f (READ_ONLY)");
        local.execute(k_copy);
        for (const Shape& shape : shapes()) {
            LoadedBackend backend(local, shape.statement);
            std::vector<double> ours;
            std::vector<double> theirs;
            std::size_t bytes = 0;
            for (int run = 0; run < runs; ++run) {
                auto start = Clock::now();
                xmla::ExecuteHandler handler(backend, xmla::member_property_type);
                bytes = xmla::wrap_in_soap(std::nullopt, handler.exec_mdx(shape.mdx)).size();
                ours.push_back(seconds_since(start));
                start = Clock::now();
                (void)fetched_rows(local, shape.statement.sql);
                theirs.push_back(seconds_since(start));
            }
            std::printf("(a) %s: answer %zu bytes\n", shape.name, bytes);
            report(("(a) " + std::string(shape.name) +
                    ": aggregate, shaping and MDDataSet over loaded tables")
                       .c_str(),
                   median(ours), median(theirs), 1.2);
        }
    }

    // (b) the whole Execute over HTTP, loading included.
    vexa::test::ServiceSetup setup;
    setup.default_settings = {{"query_max_rows", rows + 1000}};
    if (const auto program_dir = args.value("program-dir")) setup.bin_dir = *program_dir;
    vexa::test::ServiceProcess service(setup);
    service.start_ready();
    const std::uint16_t port = service.port();
    const Json connection = post(port, "/connection/add",
                                 {{"name", "pivot file"},
                                  {"engine", "duckdb"},
                                  {"auth_key", nullptr},
                                  {"custom_options", {{"database", file.string()}}}});
    const std::string connection_key = connection.value("connection_key", "");
    for (const char* table : {"sales", "store", "product"}) {
        (void)post(port, "/query/add",
                   {{"name", table},
                    {"query", std::string("SELECT * FROM ") + table},
                    {"connection_key", connection_key},
                    {"description", nullptr}});
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto get = [&](const std::string& target) {
        return Json::parse(run_command("curl -sS '" + base + target + "'"));
    };
    const std::string model = get("/model/add?name=Pivot")["model_key"];
    for (const char* table : {"sales", "store", "product"})
        (void)get("/model/add_source?model_key=" + model + "&source_name=" + table);
    (void)get("/model/add_link?model_key=" + model +
              "&left_source_name=sales&left_field=store_id&right_source_name=store&right_field=id");
    (void)get("/model/add_link?model_key=" + model +
              "&left_source_name=sales&left_field=product_id&right_source_name=product"
              "&right_field=id");
    for (const auto& [name, column] : {std::pair("Total", "amount"), std::pair("Units", "units")}) {
        (void)post(port, "/measure/add",
                   {{"name", name},
                    {"table", "sales"},
                    {"column", column},
                    {"func", "SUM"},
                    {"model_key", model},
                    {"description", nullptr}});
    }
    for (const Shape& shape : shapes()) {
        const fs::path body = folder.path() / "execute.xml";
        std::ofstream(body, std::ios::binary) << soap_execute(shape.mdx);
        const fs::path answer = folder.path() / "answer.xml";
        std::vector<double> ours;
        std::vector<double> theirs;
        std::string last;
        for (int run = 0; run < runs; ++run) {
            last = run_command("curl -sS -o " + answer.string() +
                               " -w '%{http_code} %{size_download} %{time_total}' -X POST "
                               "-H 'Content-Type: text/xml' -H 'SOAPAction: "
                               "urn:schemas-microsoft-com:xml-analysis:Execute' --data-binary @" +
                               body.string() + " '" + base + "/xmla/local/" + model + "'");
            if (!last.starts_with("200 ")) throw std::runtime_error("answer: " + last);
            ours.push_back(std::strtod(last.c_str() + last.rfind(' '), nullptr));

            const auto start = Clock::now();
            duck::Connection fresh(duck::open_database(":memory:"));
            fresh.execute("ATTACH '" + file.string() + "' AS f (READ_ONLY)");
            fresh.execute(k_copy);
            (void)fetched_rows(fresh, shape.statement.sql);
            theirs.push_back(seconds_since(start));
        }
        std::printf("(b) %s: last answer: %s\n", shape.name, last.c_str());
        {
            std::ifstream in(answer, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (text.find("faultcode") != std::string::npos)
                throw std::runtime_error("the Execute failed: " + text.substr(0, 2000));
        }
        report(("(b) " + std::string(shape.name) + ": whole Execute over HTTP, loading included")
                   .c_str(),
               median(ours), median(theirs), 1.5);
    }
    (void)service.stop();
    return 0;
}
