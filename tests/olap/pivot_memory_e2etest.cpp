// What one pivot statement may take of the built service's memory. A model over a DuckDB file
// whose 200,000 customers and 2,000 products cross into 400 million cells gets the fault of the
// cell bound without the grid ever being built, while /ping keeps answering; an answer of
// 600,001 tuples streams, its memory growing with the backend's frame and not with the XML text.
// Growth is the service's peak resident memory during the request over its resident memory
// before it (the peak is reset first); times are printed, not checked.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_mib = 1024 * 1024;

// A line "Name:   1234 kB" of /proc/<pid>/status, in bytes.
std::size_t status_bytes(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) return std::stoul(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// Resets the process's peak resident memory to its resident memory now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string execute_request(std::uint16_t port, const std::string& path,
                            const std::string& statement) {
    const std::string body =
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement><![CDATA[" +
        statement +
        "]]></Statement></Command><Properties><PropertyList><Catalog>VEXA</Catalog>"
        "<Format>Multidimensional</Format></PropertyList></Properties></Execute></soap:Body>"
        "</soap:Envelope>";
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

//! What came back: the byte count, the first and the last bytes.
struct Received {
    std::size_t bytes = 0;
    std::string head;
    std::string tail;
};

// Sends `request` and reads the answer to its end, keeping only its first and last bytes.
Received send_and_drain(std::uint16_t port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    Received received;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        received.bytes += n;
        if (received.head.size() < 4096)
            received.head.append(buffer, 0, std::min<std::size_t>(n, 4096));
        received.tail = (received.tail + buffer.substr(0, n));
        if (received.tail.size() > 4096) received.tail.erase(0, received.tail.size() - 4096);
        if (ec) break;
    }
    return received;
}

class PivotMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceSetup setup;
        setup.default_settings = {{"query_max_rows", 2'000'000}};
        site_.emplace("a heavy pivot's salt", setup);
        const fs::path file = site_->service().folder() / "big.duckdb";
        {
            duck::Connection duck(duck::open_database(file.string()));
            duck.execute(
                "CREATE TABLE orders AS SELECT i AS id, i % 200000 AS customer_id, "
                "i % 2000 AS product_id, i AS item_id, (i % 100) * 0.5 AS amount FROM "
                "range(600000) t(i);"
                "CREATE TABLE customers AS SELECT i AS id, 'customer ' || lpad(i::TEXT, 6, '0') "
                "AS name FROM range(200000) t(i);"
                "CREATE TABLE products AS SELECT i AS id, 'product ' || lpad(i::TEXT, 4, '0') "
                "AS name FROM range(2000) t(i);"
                "CREATE TABLE items AS SELECT i AS id, 'item ' || lpad(i::TEXT, 6, '0') AS name "
                "FROM range(600000) t(i)");
        }
        const std::string connection =
            site_->add_connection("big", "duckdb", {{"database", file.string()}});
        for (const char* table : {"orders", "customers", "products", "items"})
            site_->save_query(table, std::string("SELECT * FROM ") + table, connection);
        model_ = site_->add_model("Big", {"orders", "customers", "products", "items"},
                                  {{"orders", "customer_id", "customers", "id"},
                                   {"orders", "product_id", "products", "id"},
                                   {"orders", "item_id", "items", "id"}},
                                  {{"Revenue", "SUM(orders.amount)"}});
    }

    //! Runs `statement` while /ping is asked every 50 ms, and answers what came back, the
    //! growth of the service's memory and whether every ping was answered.
    struct Run {
        Received received;
        std::size_t growth = 0;
        double seconds = 0;
        std::atomic<int> pings = 0;
        std::atomic<int> failed_pings = 0;
    };
    void run(const std::string& statement, Run& result) {
        ServiceProcess& service = site_->service();
        std::atomic<bool> done = false;
        std::thread pinger([&] {
            while (!done) {
                TestClient client(service.port());
                const auto answer = client.request("GET", "/ping");
                ++result.pings;
                if (answer.ec || answer.status() != 200) ++result.failed_pings;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // The first ping answered: the baseline is the service at rest between requests.
        while (result.pings == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t before = status_bytes(service.pid(), "VmRSS");
        reset_peak(service.pid());
        const auto start = Clock::now();
        result.received = send_and_drain(
            service.port(), execute_request(service.port(), "/xmla/local/" + model_, statement));
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::size_t peak = status_bytes(service.pid(), "VmHWM");
        done = true;
        pinger.join();
        result.growth = peak > before ? peak - before : 0;
        std::printf("%zu bytes in %.2f s, memory growth %.1f MiB, %d pings\n",
                    result.received.bytes, result.seconds,
                    static_cast<double>(result.growth) / k_mib, result.pings.load());
    }

    std::optional<ServiceSite> site_;
    std::string model_;
};

TEST_F(PivotMemory, FourHundredMillionCellsAreRefusedBeforeTheGridIsBuilt) {
    Run refused;
    run("SELECT NON EMPTY Hierarchize({DrilldownLevel({[products].[name].[All]})}) ON COLUMNS, "
        "NON EMPTY Hierarchize({DrilldownLevel({[customers].[name].[All]})}) ON ROWS FROM "
        "[Model] WHERE ([Measures].[Revenue])",
        refused);
    EXPECT_NE(refused.received.tail.find(
                  "<faultstring>The answer would hold at least 400202001 cells; at most "
                  "10000000 are served</faultstring>"),
              std::string::npos)
        << refused.received.tail;
    EXPECT_LT(refused.growth, 100 * k_mib);
    EXPECT_GT(refused.pings, 0);
    EXPECT_EQ(refused.failed_pings, 0);
}

TEST_F(PivotMemory, SixHundredThousandTuplesStream) {
    Run streamed;
    run("SELECT NON EMPTY Hierarchize({DrilldownLevel({[items].[name].[All]})}) DIMENSION "
        "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model] WHERE "
        "([Measures].[Revenue]) CELL PROPERTIES VALUE, FORMAT_STRING",
        streamed);
    EXPECT_NE(streamed.received.head.find("200 OK"), std::string::npos) << streamed.received.head;
    EXPECT_EQ(streamed.received.tail.find("faultstring"), std::string::npos);
    EXPECT_NE(streamed.received.tail.find("</soap:Envelope>"), std::string::npos);
    // Every tuple is a few hundred bytes of XML: far more than the memory it may take.
    EXPECT_GT(streamed.received.bytes, 300 * k_mib);
    EXPECT_LT(streamed.growth, 300 * k_mib);
    EXPECT_EQ(streamed.failed_pings, 0);
}

}  // namespace
}  // namespace vexa::test
