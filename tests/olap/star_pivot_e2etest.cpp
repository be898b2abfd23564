// A star schema built here and served as a model by the built service over HTTP: a fact table of
// orders in a DuckDB file whose customer and product keys are missing in some rows, customers in
// a SQLite file and products in a CSV folder, with quotes, Cyrillic, a country missing and a city
// that is the text "None". Every statement's cells equal DuckDB's own GROUP BY of the same
// selection over a copy of the rows: the member "None" on an axis, in the slicer, in a
// subselect, drilled, drilled through and counted; a member and a pair left out in WHERE and in
// a subselect; two and three members listed on columns, on rows and crossed with a level. olap4j's
// driver reads the same numbers for the listed and the left-out members, and the statements the
// backend cannot answer get their faults.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "state_database.hpp"
#include "support/olap4j.hpp"
#include "support/service_site.hpp"
#include "xml/document.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
//! "column tuple|row tuple" (each the captions of its members joined by "/") -> value.
using Cells = std::map<std::string, std::string>;

// Checks pivot answers against an independent calculation. The rows are generated once and written
// twice, to the three sources that the service reads and to an in-memory DuckDB, and each case
// pairs an MDX statement with SQL for the same selection. Both results are brought to one map from
// captions to number text, so comparing them needs no knowledge of cell order. The site, the
// reference and the model are shared by the tests, which read them without changing them.
struct Customer {
    int id;
    std::string name;
    std::optional<std::string> country;
    std::optional<std::string> city;
};

// An absent category is a real NULL in the reference and an empty field in the CSV file; on an
// axis it is expected to read "None".
struct Product {
    int id;
    std::string name;
    std::optional<std::string> category;
};

// Customers 0 to 39: Germany, France, Côte d'Ivoire (a quote), Россия (Cyrillic), two without a
// country; one city is the text "None", one is missing.
std::vector<Customer> customers() {
    const char* countries[] = {"Germany", "France", "Côte d'Ivoire", "Россия"};
    const char* cities[] = {"Berlin", "Paris", "Abidjan", "Москва", "None"};
    std::vector<Customer> out;
    for (int id = 0; id < 40; ++id) {
        // 4 and 5 have no common factor, so the 40 ids run twice through all 20 pairs of country
        // and city before the gaps below are made.
        Customer customer{id, "customer " + std::to_string(id), countries[id % 4], cities[id % 5]};
        // Without the resets these would be Россия (7 % 4 = 3) and France (21 % 4 = 1). No country
        // is the text "None", so that member stands for missing values alone.
        if (id == 7 || id == 21) customer.country.reset();
        // Eight customers have the text "None" as their city (id % 5 = 4) and this one has none:
        // the two kinds that must merge into one member.
        if (id == 13) customer.city.reset();
        out.push_back(customer);
    }
    return out;
}

// Products 0 to 24 in four categories (one with double quotes, one in Cyrillic), one without.
std::vector<Product> products() {
    const char* categories[] = {"Books", "Games", "Toys \"Deluxe\"", "Игры"};
    std::vector<Product> out;
    for (int id = 0; id < 25; ++id) {
        Product product{id, "product " + std::to_string(id), categories[id % 4]};
        // Product 11 would be in the category Игры (11 % 4 = 3), which keeps its other products.
        if (id == 11) product.category.reset();
        out.push_back(product);
    }
    return out;
}

// 3,000 orders; about 1% miss their customer key, 1% their product key.
constexpr const char* k_orders =
    "CREATE TABLE orders AS SELECT i AS order_id, "
    "CASE WHEN i % 97 = 0 THEN NULL ELSE (i * 7) % 40 END AS customer_id, "
    "CASE WHEN i % 89 = 0 THEN NULL ELSE (i * 13) % 25 END AS product_id, "
    "((i * 31) % 1000) / 4.0 AS amount, 1 + i % 5 AS qty FROM range(3000) t(i)";

// A missing value becomes the bare word NULL, which keeps it apart from the quoted text 'None'. A
// single quote is doubled, so Côte d'Ivoire becomes 'Côte d''Ivoire'. Going byte by byte does not
// harm Cyrillic text, as no byte of a longer UTF-8 sequence equals a quote.
std::string sql_text(const std::optional<std::string>& text) {
    if (!text) return "NULL";
    std::string out = "'";
    for (const char c : *text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A missing value is an empty field without quotes, while a text always has them. Inner double
// quotes are doubled: Toys "Deluxe" is written as "Toys ""Deluxe""".
std::string csv_field(const std::optional<std::string>& text) {
    if (!text) return "";
    std::string out = "\"";
    for (const char c : *text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Numbers are compared as text of 12 significant digits, so 12.50 and 12.5 agree and a difference
// in the last bits of a double does not matter. All three readers of cells have to use it, or
// equal values would differ as text.
std::string number_text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
}

//! What a statement was answered with: a fault, the cells of an MDDataSet, or rowset rows.
struct Answer {
    // Empty when the answer is no fault; tests rely on this to tell success.
    std::string fault_code;
    std::string fault_text;
    // Cells without a value are left out, as they are on the reference side.
    Cells cells;
    std::vector<std::string> column_tuples;
    std::vector<std::string> row_tuples;
    //! DisplayInfo of every member of the first tuple of Axis0.
    std::vector<long> first_display;
    // Rows of a drillthrough, each a map from element name to text; filled when the answer has
    // neither a fault nor axes.
    std::vector<std::map<std::string, std::string>> rows;
};

// An absent element and an element without text both read as an empty string.
std::string text_of(const std::optional<xml::Element>& element) {
    return element ? element->text().value_or("") : "";
}

// Joins the captions of each tuple on the named axis. `first_display`, when given, is filled from
// the first tuple alone: `tuples` is still empty while that tuple's members are read.
std::vector<std::string> tuples_of(const xml::Element& axes, const char* name,
                                   std::vector<long>* first_display = nullptr) {
    std::vector<std::string> tuples;
    for (const xml::Element& axis : axes.children("Axis")) {
        // An axis of another name is skipped, so a statement without rows gives an empty list for
        // Axis1 and not an error.
        if (axis.attribute("name") != name) continue;
        for (const xml::Element& tuple : axis.child("Tuples")->children("Tuple")) {
            std::string caption;
            for (const xml::Element& member : tuple.children("Member")) {
                if (!caption.empty()) caption += "/";
                caption += text_of(member.child("Caption"));
                // A member without DisplayInfo would make `stol` throw on the empty text, so this
                // is asked for on Axis0, whose answers must carry it.
                if (first_display && tuples.empty())
                    first_display->push_back(std::stol(text_of(member.child("DisplayInfo"))));
            }
            tuples.push_back(caption);
        }
    }
    return tuples;
}

// Tells the three kinds of answer apart by what the body holds, looking for a fault first, then
// for axes, and taking what remains as a rowset. The order matters, since the last branch reads
// the root's rows without asking whether there are any.
Answer read_answer(const std::string& body) {
    Answer answer;
    const xml::Document document = xml::parse_document(body);
    const xml::Element root = *document.root();
    if (const auto fault = root.descendant("Fault")) {
        answer.fault_code = text_of(fault->child("faultcode"));
        answer.fault_text = text_of(fault->child("faultstring"));
        return answer;
    }
    if (const auto axes = root.descendant("Axes")) {
        answer.column_tuples = tuples_of(*axes, "Axis0", &answer.first_display);
        answer.row_tuples = tuples_of(*axes, "Axis1");
        // Without column tuples the width is 1, which makes the ordinal the row number and avoids
        // a division by zero below.
        const std::size_t width = answer.column_tuples.empty() ? 1 : answer.column_tuples.size();
        for (const xml::Element& cell : root.descendant("CellData")->children("Cell")) {
            const std::optional<xml::Element> value = cell.child("Value");
            // A cell may be present and hold no value; skipping it matches the reference, which
            // drops NULL sums.
            if (!value) continue;
            // Ordinals run along the columns first. With 3 column tuples, ordinal 7 is column 7 %
            // 3 = 1 of row 7 / 3 = 2, both counted from 0.
            const std::size_t ordinal = std::stoul(*cell.attribute("CellOrdinal"));
            const std::string column =
                answer.column_tuples.empty() ? "" : answer.column_tuples[ordinal % width];
            const std::string row =
                answer.row_tuples.empty() ? "" : answer.row_tuples[ordinal / width];
            // The key is made of captions, so two positions with the same captions would share one
            // entry and the later cell would stay.
            answer.cells[column + "|" + row] = number_text(std::stod(*value->text()));
        }
        return answer;
    }
    for (const xml::Element& row : root.descendant("root")->children("row")) {
        std::map<std::string, std::string> values;
        // The local name is taken so that a namespace prefix does not become part of the column
        // name.
        for (const xml::Element& value : row.children())
            values[std::string(value.local_name())] = value.text().value_or("");
        answer.rows.push_back(std::move(values));
    }
    return answer;
}

// Puts the statement into the envelope as XML text. The escaping is needed for ordinary MDX: a key
// such as &[None] holds an ampersand, which would otherwise start an entity. Writing to a second
// string keeps the ampersands of the replacements from being escaped again.
std::string execute_body(const std::string& statement) {
    std::string escaped;
    for (const char c : statement) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else
            escaped += c;
    }
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>" +
           escaped +
           "</Statement></Command><Properties><PropertyList><Catalog>VEXA</Catalog>"
           "<Format>Multidimensional</Format></PropertyList></Properties></Execute></soap:Body>"
           "</soap:Envelope>";
}

// The cells olap4j's driver reads for a statement, keyed as Answer::cells.
Cells olap4j_cells(const std::vector<std::string>& lines) {
    std::vector<std::string> columns;
    std::vector<std::string> rows;
    // Values are kept by ordinal until all lines are read, because an ordinal can be turned into a
    // column and a row only when the number of columns is known.
    std::map<std::size_t, std::string> values;
    std::size_t axes = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("axis\t")) ++axes;
        // The digit after the first tab is the axis: index 9 of the prefix, which chooses below
        // between columns and rows.
        for (const char* prefix : {"position\t0\t", "position\t1\t"}) {
            if (!line.starts_with(prefix)) continue;
            std::string caption;
            // The prefix is 11 characters long, and the search from there skips the next field,
            // stopping at the tab before the first member.
            std::size_t start = line.find('\t', std::string_view(prefix).size());
            while (start != std::string::npos) {
                const std::size_t end = line.find('\t', start + 1);
                // For the last member `end` is npos; the length is then far too large and `substr`
                // cuts it at the end of the line. `start` becomes npos next and ends the loop.
                const std::string member = line.substr(start + 1, end - start - 1);
                if (!caption.empty()) caption += "/";
                // The caption is what follows the first bar. Without a bar, npos + 1 wraps to 0
                // and the whole field is taken.
                caption += member.substr(member.find('|') + 1);
                start = end;
            }
            (prefix[9] == '0' ? columns : rows).push_back(caption);
        }
        if (line.starts_with("cell\t")) {
            // "cell" and its tab take 5 characters, so the ordinal starts at index 5. A line of
            // cell, 7 and 12.5 stores "12.5" under 7.
            const std::size_t tab = line.find('\t', 5);
            const std::string value = line.substr(tab + 1);
            // An empty cell is dropped here, like a cell without a value in `read_answer`.
            if (value != "(null)")
                values[std::stoul(line.substr(5, tab - 5))] = number_text(std::stod(value));
        }
    }
    Cells cells;
    // The same arithmetic as in `read_answer`, so that both maps can be compared with one
    // expectation.
    const std::size_t width = columns.empty() ? 1 : columns.size();
    for (const auto& [ordinal, value] : values) {
        const std::string column = columns.empty() ? "" : columns[ordinal % width];
        const std::string row = rows.empty() ? "" : rows[ordinal / width];
        cells[column + "|" + row] = value;
    }
    (void)axes;
    return cells;
}

// The member a text value is on the axis: a missing value reads "None".
std::string m(const std::string& column) { return "COALESCE(" + column + ", 'None')"; }
// The member of a grouped column, "All" where the row is rolled up over it.
std::string g(const std::string& column) {
    // GROUPING is 1 just in the rows that total over the column, which tells such a total from a
    // group of missing values: the first reads "All", the second "None". Its argument has to be
    // the expression in GROUP BY, so both are written through `m`.
    return "CASE WHEN GROUPING(" + m(column) + ") = 1 THEN 'All' ELSE " + m(column) + " END";
}

// The full join keeps orders whose customer key is missing; their country and city come out NULL
// and count under "None". An inner join would lose those amounts from the totals.
constexpr const char* k_orders_customers =
    " FROM orders FULL JOIN customers ON orders.customer_id = customers.id";
// The same with the products, so an order can lack either side and still be summed.
constexpr const char* k_star =
    " FROM orders FULL JOIN customers ON orders.customer_id = customers.id"
    " FULL JOIN products ON orders.product_id = products.id";

// Builds the star once for the whole suite, since starting the service and filling three sources
// for each test would repeat the same work.
class StarPivot : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The site comes first because the data files are put into its folder.
        site_ = new ServiceSite("a star's salt");
        const fs::path folder = site_->service().folder() / "star";
        fs::create_directories(folder / "csv");
        const fs::path fact = folder / "fact.duckdb";
        {
            // The inner scope ends this connection before the file is opened again, by the
            // reference below and then for the service. DuckDB does not let a second process open
            // a file that is held for writing.
            duck::Connection file(duck::open_database(fact.string()));
            file.execute(k_orders);
        }
        std::string customer_rows;
        {
            auto connection = sqlite::SqliteConnection::open(folder / "customers.db");
            connection.run(
                "CREATE TABLE customers (id INTEGER, name TEXT, country TEXT, city TEXT)");
            for (const Customer& c : customers()) {
                // One text of the row goes to SQLite and is kept for the reference, so the two
                // copies cannot drift apart.
                const std::string row = "(" + std::to_string(c.id) + ", " + sql_text(c.name) +
                                        ", " + sql_text(c.country) + ", " + sql_text(c.city) + ")";
                connection.run("INSERT INTO customers VALUES " + row);
                customer_rows += (customer_rows.empty() ? "" : ", ") + row;
            }
            // The rows are committed after the last insert and before the scope closes the
            // connection, so that another connection sees them.
            connection.commit();
        }
        std::string product_rows;
        {
            // Binary mode writes the line ends as they stand on any platform. The stream is
            // flushed when it leaves this scope, before the service is told of the folder.
            std::ofstream csv(folder / "csv" / "products.csv", std::ios::binary);
            csv << "id,name,category\n";
            for (const Product& p : products()) {
                csv << p.id << "," << csv_field(p.name) << "," << csv_field(p.category) << "\n";
                // The same values are quoted by SQL's rules here and by those of CSV in the line
                // above.
                product_rows += std::string(product_rows.empty() ? "" : ", ") + "(" +
                                std::to_string(p.id) + ", " + sql_text(p.name) + ", " +
                                sql_text(p.category) + ")";
            }
        }
        reference_ = new duck::Connection(duck::open_database(":memory:"));
        // Read-only is enough, as the orders are copied in the next statement and the reference
        // queries use that copy.
        reference_->execute("ATTACH '" + fact.string() + "' AS f (READ_ONLY)");
        reference_->execute("CREATE TABLE orders AS SELECT * FROM f.orders");
        reference_->execute(
            "CREATE TABLE customers (id INTEGER, name VARCHAR, country VARCHAR, city VARCHAR)");
        reference_->execute("INSERT INTO customers VALUES " + customer_rows);
        reference_->execute("CREATE TABLE products (id INTEGER, name VARCHAR, category VARCHAR)");
        reference_->execute("INSERT INTO products VALUES " + product_rows);

        // Three connections of different kinds, so a statement over the star has to join rows from
        // DuckDB, SQLite and CSV.
        const std::string facts =
            site_->add_connection("facts", "duckdb", {{"database", fact.string()}});
        const std::string shop = site_->add_connection(
            "shop", "sqlite", {{"database", (folder / "customers.db").string()}});
        const std::string files =
            site_->add_connection("files", "csv", {{"root_path", (folder / "csv").string()}});
        // The saved queries are named as the tables of the reference, and the model's links and
        // formulas refer to these names.
        site_->save_query(
            "orders", "SELECT order_id, customer_id, product_id, amount, qty FROM orders", facts);
        site_->save_query("customers", "SELECT id, name, country, city FROM customers", shop);
        site_->save_query("products", "SELECT id, name, category FROM products", files);
        // Each link reads as table, column, table, column, and matches one ON condition of
        // `k_star`.
        model_ =
            site_->add_model("Star", {"orders", "customers", "products"},
                             {{"orders", "customer_id", "customers", "id"},
                              {"orders", "product_id", "products", "id"}},
                             {{"Revenue", "SUM(orders.amount)"}, {"Quantity", "SUM(orders.qty)"}});
    }

    static void TearDownTestSuite() {
        // The reference still has a file of the site's folder attached, so it goes before the
        // site.
        delete reference_;
        delete site_;
    }

    // Sends one statement and parses the reply. Status 200 is expected for faults as well, since
    // they come back in the body; a test tells them by `fault_code`. The check is not fatal, so
    // the body is read whatever the status.
    static Answer execute(const std::string& statement) {
        TestClient client(site_->service().port());
        const TestClient::Answer reply =
            client.request("POST", "/xmla/local/" + model_, execute_body(statement),
                           {{"Content-Type", "text/xml"},
                            {"SOAPAction", "urn:schemas-microsoft-com:xml-analysis:Execute"}});
        EXPECT_EQ(reply.status(), 200);
        return read_answer(reply.message.body());
    }

    //! The cells of `sql`: rows of (column tuple, row tuple, value); missing values left out.
    static Cells expect(const std::string& sql) {
        // The outer SELECT names the columns by position, so `sql` may call them anything but must
        // give exactly three in this order. The casts fix the types that the loop reads.
        data::DuckStream result(
            reference_->query("SELECT c::VARCHAR, r::VARCHAR, v::DOUBLE FROM (" + sql +
                              ") t(c, r, v) "
                              "WHERE v IS NOT NULL"));
        Cells cells;
        // A result may come in several batches; stopping after the first could lose rows.
        while (std::optional<data::Batch> batch = result.next()) {
            for (std::size_t row = 0; row < batch->num_rows(); ++row) {
                // Builds the key in the form of `Answer::cells`. A statement on columns alone has
                // an empty row text, as in "Books|".
                cells[std::string(batch->column(0).text(row)) + "|" +
                      std::string(batch->column(1).text(row))] =
                    number_text(batch->column(2).data<double>()[row]);
            }
        }
        return cells;
    }

    //! The one value of `sql` as a number.
    static double scalar(const std::string& sql) {
        // The query is used as a scalar subquery, so it must give one value. The aggregates passed
        // here have no GROUP BY and therefore return one row even over an empty selection.
        data::DuckStream result(reference_->query("SELECT (" + sql + ")::DOUBLE"));
        return result.next()->column(0).data<double>()[0];
    }

    // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
    // static.
    static ServiceSite* site_;
    static duck::Connection* reference_;
    static std::string model_;
};

// Null until the suite is set up; deleting a null pointer is harmless if the setup ended early.
ServiceSite* StarPivot::site_ = nullptr;
duck::Connection* StarPivot::reference_ = nullptr;
std::string StarPivot::model_;

// Ends in a comma, so a set for the rows has to follow. The reference gives a lone measure an
// empty column text, hence the '' that opens the expected SELECT of such statements.
const std::string k_revenue_columns = "SELECT NON EMPTY {[Measures].[Revenue]} ON COLUMNS, ";
const std::string k_categories =
    "NON EMPTY Hierarchize({DrilldownLevel({[products].[category].[All]})})";

struct Case {
    // Printed with a failed check, since the loops run all cases in one test.
    const char* what;
    // Sent as it stands; `expected` states the same selection in SQL and not as a translation of
    // the MDX text.
    std::string statement;
    std::string expected;  // SQL of the reference: column tuple, row tuple, value
    bool olap4j = false;   // olap4j's driver reads it too
};

// One measure's cells of the statement of three countries by the categories.
std::string two_measures(const std::string& measure, const std::string& column) {
    // For Revenue a key reads "Germany/Revenue|All". The country is grouped outside ROLLUP because
    // the MDX lists three countries without their All member: each gets a total over the
    // categories, but no sum over the countries is expected.
    return "SELECT " + m("customers.country") + " || '/" + measure + "', " +
           g("products.category") + ", SUM(" + column + ")" + k_star + " WHERE " +
           m("customers.country") + " IN ('Germany', 'France', 'Россия') GROUP BY " +
           m("customers.country") + ", ROLLUP(" + m("products.category") + ")";
}

// Lists the statements with their SQL, for both the direct test and the one through olap4j. What
// differs between cases is mostly the WHERE condition, so the common beginnings and endings are
// built first.
std::vector<Case> cases() {
    // For categories on rows: the column text is empty, and the string ends in WHERE, so a
    // condition must follow.
    const std::string rollup_categories =
        "SELECT '', " + g("products.category") + ", SUM(amount)" + k_star + " WHERE ";
    // ROLLUP adds the total that the drilled All member shows beside the categories.
    const std::string by_categories = " GROUP BY ROLLUP(" + m("products.category") + ")";
    // The same selection with the categories on columns, so here the row text is the empty one.
    const std::string columns_by_categories =
        "SELECT " + g("products.category") + ", '', SUM(amount)" + k_star + " WHERE ";
    // Conditions on a missing value take two forms. For countries IS NULL is enough; for cities
    // the condition goes through `m`, as the text "None" must match too. Exclusions also go
    // through `m`: a bare country <> 'Germany' is NULL for a missing country and would drop rows
    // that the statement keeps. In the drilled case HAVING keeps the cities of None and the totals
    // of the other countries, such as None/Paris and Germany/All, but not Germany/Berlin.
    return {
        {"the member None on an axis",
         k_revenue_columns +
             "NON EMPTY Hierarchize({DrilldownLevel({[customers].[country].[All]})}) ON ROWS "
             "FROM [Model]",
         "SELECT '', " + g("customers.country") + ", SUM(amount)" + k_orders_customers +
             " GROUP BY ROLLUP(" + m("customers.country") + ")"},
        {"the member None in the slicer",
         "SELECT " + k_categories +
             " ON ROWS FROM [Model] WHERE ([Measures].[Revenue], [customers].[country].&[None])",
         rollup_categories + "customers.country IS NULL" + by_categories},
        {"the member None in a subselect",
         k_revenue_columns + k_categories +
             " ON ROWS FROM (SELECT ({[customers].[country].&[None]}) ON COLUMNS FROM [Model])",
         rollup_categories + "customers.country IS NULL" + by_categories},
        {"the member None drilled down to its cities",
         k_revenue_columns +
             "NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[customers].[country]."
             "[All]})}}, {[customers].[country].&[None]}, {[customers].[city].[All]})) ON ROWS "
             "FROM [Model]",
         "SELECT '', " + g("customers.country") + " || '/' || " + g("customers.city") +
             ", SUM(amount)" + k_orders_customers + " GROUP BY ROLLUP(" + m("customers.country") +
             ", " + m("customers.city") + ") HAVING " + m("customers.country") +
             " = 'None' OR GROUPING(" + m("customers.city") + ") = 1"},
        {"the city None on an axis, the text and the missing value one member",
         k_revenue_columns +
             "NON EMPTY Hierarchize({DrilldownLevel({[customers].[city].[All]})}) ON ROWS "
             "FROM [Model]",
         "SELECT '', " + g("customers.city") + ", SUM(amount)" + k_orders_customers +
             " GROUP BY ROLLUP(" + m("customers.city") + ")"},
        {"the city None in the slicer, the text and the missing value alike",
         "SELECT " + k_categories +
             " ON ROWS FROM [Model] WHERE ([Measures].[Revenue], [customers].[city].&[None])",
         rollup_categories + m("customers.city") + " = 'None'" + by_categories},
        {"a member left out in WHERE",
         "SELECT " + k_categories +
             " ON COLUMNS FROM [Model] WHERE ({-[customers].[country].&[Germany]}, "
             "[Measures].[Revenue])",
         columns_by_categories + m("customers.country") + " <> 'Germany'" + by_categories, true},
        {"a pair left out in WHERE",
         "SELECT " + k_categories +
             " ON COLUMNS FROM [Model] WHERE ({-[customers].[country].&[Germany], "
             "[customers].[country].&[Россия]}, [Measures].[Revenue])",
         columns_by_categories + m("customers.country") + " NOT IN ('Germany', 'Россия')" +
             by_categories,
         true},
        {"a member left out in a subselect",
         "SELECT " + k_categories +
             " ON COLUMNS FROM (SELECT {-[customers].[country].&[Germany]} ON COLUMNS FROM "
             "[Model]) WHERE ([Measures].[Revenue])",
         columns_by_categories + m("customers.country") + " <> 'Germany'" + by_categories, true},
        {"a pair left out in a subselect, the member None among them",
         "SELECT " + k_categories +
             " ON COLUMNS FROM (SELECT {-[customers].[country].&[Côte d'Ivoire], "
             "[customers].[country].&[None]} ON COLUMNS FROM [Model]) WHERE ([Measures].[Revenue])",
         columns_by_categories + m("customers.country") + " NOT IN ('Côte d''Ivoire', 'None')" +
             by_categories,
         true},
        {"two members listed on columns",
         "SELECT {[customers].[country].&[Germany], [customers].[country].&[France]} ON COLUMNS "
         "FROM [Model] WHERE [Measures].[Revenue]",
         "SELECT " + m("customers.country") + ", '', SUM(amount)" + k_orders_customers + " WHERE " +
             m("customers.country") + " IN ('Germany', 'France') GROUP BY 1",
         true},
        {"three members listed on rows, None and a quote among them, by the categories",
         "SELECT " + k_categories +
             " ON COLUMNS, {[customers].[country].&[Côte d'Ivoire], "
             "[customers].[country].&[None], [customers].[country].&[Россия]} ON ROWS FROM "
             "[Model] WHERE ([Measures].[Revenue])",
         "SELECT " + g("products.category") + ", " + m("customers.country") + ", SUM(amount)" +
             k_star + " WHERE " + m("customers.country") +
             " IN ('Côte d''Ivoire', 'None', 'Россия') GROUP BY " + m("customers.country") +
             ", ROLLUP(" + m("products.category") + ")",
         true},
        {"two members listed on rows crossed with a level",
         "SELECT {[Measures].[Revenue]} ON COLUMNS, CrossJoin({[customers].[country].&[Germany], "
         "[customers].[country].&[France]}, [products].[category].[category].MEMBERS) ON ROWS "
         "FROM [Model]",
         "SELECT '', " + m("customers.country") + " || '/' || " + g("products.category") +
             ", SUM(amount)" + k_star + " WHERE " + m("customers.country") +
             " IN ('Germany', 'France') GROUP BY " + m("customers.country") + ", ROLLUP(" +
             m("products.category") + ")"},
        {"three members listed on columns by a level on rows, two measures",
         "SELECT NON EMPTY CrossJoin({[customers].[country].&[Germany], "
         "[customers].[country].&[France], [customers].[country].&[Россия]}, "
         "{[Measures].[Revenue], [Measures].[Quantity]}) ON COLUMNS, " +
             k_categories + " ON ROWS FROM [Model]",
         two_measures("Revenue", "amount") + " UNION ALL " + two_measures("Quantity", "qty"), true},
        {"a listed member beside the All member",
         "SELECT {[Measures].[Revenue]} ON COLUMNS, {[customers].[country].[All], "
         "[customers].[country].&[Germany]} ON ROWS FROM [Model]",
         "SELECT '', " + g("customers.country") + ", SUM(amount)" + k_orders_customers +
             " GROUP BY ROLLUP(" + m("customers.country") + ") HAVING GROUPING(" +
             m("customers.country") + ") = 1 OR " + m("customers.country") + " = 'Germany'"},
    };
}

}  // namespace
}  // namespace vexa::test

namespace vexa::test {
namespace {

// Runs each statement over HTTP and its SQL on the reference. The checks are not fatal, so one
// wrong case does not hide those after it.
TEST_F(StarPivot, EveryStatementsCellsAreDuckDBsGroupByOfItsSelection) {
    for (const Case& c : cases()) {
        const Answer answer = execute(c.statement);
        EXPECT_EQ(answer.fault_code, "") << c.what << ": " << answer.fault_text;
        const Cells expected = expect(c.expected);
        // An empty expectation would match an empty answer and prove nothing, so the SQL has to
        // select something.
        EXPECT_FALSE(expected.empty()) << c.what;
        // Comparing the maps as a whole catches extra cells as well as missing or wrong ones.
        EXPECT_EQ(answer.cells, expected) << c.what;
    }
}

TEST_F(StarPivot, Olap4jReadsTheNumbersOfListedAndLeftOutMembers) {
    for (const Case& c : cases()) {
        // Cases without the flag are tested over plain HTTP alone.
        if (!c.olap4j) continue;
        // The driver runs as a program of its own against the service's port, and its printed
        // lines are then parsed back to cells.
        const ProgramRun run = run_olap4j(
            olap4j_url(site_->service().port(), "/xmla/local/" + model_), {"execute", c.statement});
        // Both output streams are printed on failure, because the comparison after it would show
        // little more than missing cells.
        EXPECT_EQ(run.status, 0) << c.what << run.output << run.errors;
        EXPECT_EQ(olap4j_cells(output_lines(run.output)), expect(c.expected)) << c.what;
    }
}

TEST_F(StarPivot, TheMemberNoneIsDrilledThroughAndCounted) {
    // The rows of the missing country: orders without a customer, and those of the customers
    // without a country.
    const Answer rows = execute(
        "DRILLTHROUGH MAXROWS 100000 SELECT FROM [Model] WHERE ([Measures].[Revenue], "
        "[customers].[country].&[None])");
    // Fatal, as a fault leaves no rows to count.
    ASSERT_EQ(rows.fault_code, "") << rows.fault_text;
    // The full join makes one condition cover both kinds of order. 31 orders have no customer key,
    // and customers 7 and 21 have 75 and 74 orders, which makes 180.
    const std::string where = std::string(k_orders_customers) + " WHERE customers.country IS NULL";
    // MAXROWS lies far above the number of orders, so the count is not cut short.
    EXPECT_EQ(static_cast<double>(rows.rows.size()), scalar("SELECT COUNT(*)" + where));
    double amount = 0;
    for (const auto& row : rows.rows) {
        // A row without an amount adds nothing; the sum below would then show the gap.
        if (const auto found = row.find("amount"); found != row.end())
            amount += std::stod(found->second);
    }
    // Exact comparison of doubles works here: amounts are whole quarters, which binary fractions
    // hold exactly, so the order of adding does not change the sum.
    EXPECT_EQ(amount, scalar("SELECT SUM(amount)" + where));
    // Keeps the two comparisons above from passing on a small or empty selection.
    EXPECT_GT(rows.rows.size(), 60U);

    // The All member counts its members: the missing country is one of them, and the city None
    // is the text and the missing value at once.
    for (const char* column : {"country", "city"}) {
        // The statement has the All member as its one column, so the first tuple holds one member
        // and `first_display` one number.
        const Answer counted = execute(std::string("SELECT {[customers].[") + column +
                                       "].[All]} ON COLUMNS FROM [Model] CELL PROPERTIES "
                                       "CELL_ORDINAL");
        ASSERT_EQ(counted.fault_code, "") << counted.fault_text;
        ASSERT_EQ(counted.first_display.size(), 1U) << column;
        // Both columns give 5: four countries and None, four cities and None. Counting without `m`
        // would miss the absent country, since COUNT(DISTINCT) skips NULL. The whole DisplayInfo
        // is compared, so no flag above the count may be set.
        EXPECT_EQ(static_cast<double>(counted.first_display[0]),
                  scalar("SELECT COUNT(DISTINCT " + m(std::string("customers.") + column) +
                         ") FROM customers"))
            << column;
    }
}

TEST_F(StarPivot, WhatCannotBeAnsweredIsAFaultThatNamesIt) {
    // In this table code 13 belongs to statements that were parsed but cannot be answered, and 404
    // to those that fail in parsing. The bracket cases write one closing bracket inside a name as
    // two, with and without parentheses around the slicer.
    const struct {
        const char* what;
        std::string statement;
        const char* code;
        std::string text;
    } faults[] = {
        {"members listed of two hierarchies",
         "SELECT {[Measures].[Revenue]} ON COLUMNS, {([customers].[country].&[Germany], "
         "[products].[category].&[Books]), ([customers].[country].&[France], "
         "[products].[category].&[Games])} ON ROWS FROM [Model]",
         "13",
         "Members listed by key of several hierarchies on one axis are not supported "
         "(customers.country, products.category): list the members of one hierarchy, or cross "
         "its list with levels"},
        {"a text filter on a measure",
         "SELECT {[Measures].[Revenue]} ON COLUMNS, NON EMPTY "
         "FILTER({[customers].[country].[country].MEMBERS}, (INSTR(1, [Measures].[Revenue], "
         "\"1\") > 0)) ON ROWS FROM [Model]",
         "13", "A text filter on the measure [Measures].[Revenue] is not supported"},
        {"a literal on an axis",
         "SELECT {\"abc\"} ON COLUMNS FROM [Model] WHERE ([Measures].[Revenue])", "13",
         "A literal on an axis or in a filter is not supported"},
        {"a hierarchy the cube has not",
         "SELECT NON EMPTY {[customers].[age].[age].MEMBERS} ON COLUMNS FROM [Model] WHERE "
         "([Measures].[Revenue])",
         "13", "The cube has no hierarchy [customers].[age]"},
        {"a MAXROWS beyond 32 bits",
         "DRILLTHROUGH MAXROWS 99999999999 SELECT FROM [Model] WHERE ([Measures].[Revenue])", "13",
         "The MAXROWS number of a drillthrough must lie between 0 and 2147483647"},
        {"a slicer member whose name holds a bracket",
         "SELECT {[Measures].[Revenue]} ON COLUMNS FROM [Model] WHERE "
         "([customers].[city].&[A]]B])",
         "404", "MDX parsing failed"},
        {"the same without parentheses",
         "SELECT {[Measures].[Revenue]} ON COLUMNS FROM [Model] WHERE [customers].[city].&[A]]B]",
         "404", "MDX parsing failed"},
    };
    // The text is compared in full and not searched for a part, so a reworded message has to be
    // changed here as well.
    for (const auto& f : faults) {
        const Answer answer = execute(f.statement);
        EXPECT_EQ(answer.fault_code, f.code) << f.what;
        EXPECT_EQ(answer.fault_text, f.text) << f.what;
    }
}

}  // namespace
}  // namespace vexa::test
