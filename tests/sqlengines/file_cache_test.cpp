// The four cache modes of the file engines as a state machine on real Parquet files changed
// between opens: when the files are read again, what close and refresh do, what survives the
// end of every handle (a restart), and the key's database shared by threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "compat.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sqlengines/parquet_.hpp"
#include "support/file_engine_env.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A Parquet engine that counts the files it loads, over all its objects.
class CountingParquet : public EngineConnectionParquet {
  public:
    using EngineConnectionParquet::EngineConnectionParquet;
    void create_single_view(std::string_view view_name, const std::string& file_path) override {
        ++loads;
        EngineConnectionParquet::create_single_view(view_name, file_path);
    }
    static inline std::atomic<int> loads{0};
};

core::EngineClass counting_class() {
    core::EngineClass engine = parquet_engine_class().derive("EngineConnectionTestCounting");
    engine.factory = core::engine_factory<CountingParquet>();
    return engine;
}

const Json k_memory_cached = {{"load_to_memory", true}, {"cache", true}};
const Json k_memory = {{"load_to_memory", true}, {"cache", false}};
const Json k_file_cached = {{"load_to_memory", false}, {"cache", true}};
const Json k_file = {{"load_to_memory", false}, {"cache", false}};

class CacheModes : public test::FileEngineTest {
  protected:
    void SetUp() override {
        FileEngineTest::SetUp();
        CountingParquet::loads = 0;
        set_value(1);
    }
    void TearDown() override {
        // The memory cache is process-wide: leave no entry of this test's key behind.
        engine(k_memory_cached)->refresh();
        FileEngineTest::TearDown();
    }
    std::shared_ptr<EngineConnectionDuckDBFile> engine(Json options) {
        options["root_path"] = data_files().string();
        return file_engine(counting_class(), options);
    }
    void set_value(int v) {
        write_parquet(data_files() / "t.parquet", "SELECT " + std::to_string(v) + " AS v");
    }
    std::string value(EngineConnectionDuckDBFile& e) { return rows_of(e, "SELECT v FROM t"); }
    static int loads() { return CountingParquet::loads; }
    fs::path cache_file(const EngineConnectionDuckDBFile& e) {
        return data_folder() / "Views" / (e.key() + ".db");
    }
};

TEST_F(CacheModes, MemoryWithoutCacheLoadsAtEveryOpenUnlessTheDatabaseIsStillOpen) {
    const auto e = engine(k_memory);
    EXPECT_EQ(e->cache_mode(), CacheMode::memory);
    EXPECT_EQ(value(*e), "1");
    EXPECT_EQ(loads(), 1);
    EXPECT_FALSE(e->is_open());  // the result's reader closed it
    EXPECT_FALSE(e->is_loaded());
    set_value(2);
    EXPECT_EQ(value(*e), "2");
    EXPECT_EQ(loads(), 2);

    // While one object holds the database open, another joins it with its tables.
    const auto holder = engine(k_memory);
    holder->open();
    EXPECT_EQ(loads(), 3);
    set_value(3);
    EXPECT_EQ(value(*engine(k_memory)), "2");
    EXPECT_EQ(loads(), 3);
    holder->close();
    EXPECT_FALSE(holder->is_open());
    EXPECT_EQ(value(*engine(k_memory)), "3");
    EXPECT_FALSE(fs::exists(cache_file(*e)));
}

TEST_F(CacheModes, MemoryWithCacheLoadsOncePerProcessUntilRefresh) {
    const auto first = engine(k_memory_cached);
    EXPECT_FALSE(first->is_loaded());
    EXPECT_EQ(value(*first), "1");
    EXPECT_TRUE(first->is_open());  // close leaves the shared database open
    EXPECT_TRUE(first->is_loaded());
    set_value(2);
    const auto second = engine(k_memory_cached);
    EXPECT_TRUE(second->is_loaded());
    EXPECT_EQ(value(*second), "1");
    EXPECT_EQ(loads(), 1);

    // A result being read when the cache is refreshed comes from the old database to its end.
    auto reading = engine(k_memory_cached)->exec("SELECT v FROM t, range(300000)");
    ASSERT_TRUE(reading->next());
    second->refresh();
    EXPECT_FALSE(second->is_open());
    EXPECT_FALSE(second->is_loaded());
    EXPECT_EQ(value(*engine(k_memory_cached)), "2");
    EXPECT_EQ(loads(), 2);
    std::size_t rows = 0;
    while (auto batch = reading->next()) rows += batch->num_rows();
    EXPECT_EQ(rows, 200000U);
    // The first object still holds the old database; the entry names the new one.
    EXPECT_EQ(value(*engine(k_memory_cached)), "2");
    EXPECT_EQ(loads(), 2);
}

TEST_F(CacheModes, MemoryWithCacheRebuildsAnEmptyEntryAndKeepsNoBrokenOne) {
    fs::remove(data_files() / "t.parquet");
    const auto empty = engine(k_memory_cached);
    EXPECT_TRUE(empty->get_tables(false).empty());
    EXPECT_TRUE(empty->is_loaded());  // an entry without tables still counts

    write_file(data_files() / "t.parquet", "damaged");
    EXPECT_THROW(engine(k_memory_cached)->open(), util::HttpError);
    EXPECT_FALSE(engine(k_memory_cached)->is_loaded());  // the failed rebuild left no entry

    set_value(5);
    EXPECT_EQ(value(*engine(k_memory_cached)), "5");
    EXPECT_TRUE(engine(k_memory_cached)->is_loaded());
}

TEST_F(CacheModes, AFailedFirstLoadIsTriedAgainByTheNextOpen) {
    write_file(data_files() / "u.parquet", "damaged");
    const auto failed = engine(k_memory_cached);
    EXPECT_THROW(failed->open(), util::HttpError);
    EXPECT_FALSE(failed->is_loaded());
    fs::remove(data_files() / "u.parquet");
    // The half-loaded database is still held by `failed`; the next open starts on a new one.
    const auto next = engine(k_memory_cached);
    EXPECT_EQ(value(*next), "1");
    EXPECT_TRUE(next->is_loaded());
}

TEST_F(CacheModes, FileWithCacheSurvivesARestartAndIsReadAgainOnlyAfterRefresh) {
    {
        const auto e = engine(k_file_cached);
        EXPECT_FALSE(e->is_loaded());
        EXPECT_EQ(value(*e), "1");
        EXPECT_TRUE(e->is_open());
        EXPECT_TRUE(e->is_loaded());
        EXPECT_TRUE(fs::is_regular_file(cache_file(*e)));
    }
    // Every handle is gone: the next open starts from the file alone, as after a restart.
    set_value(2);
    const auto after = engine(k_file_cached);
    EXPECT_EQ(value(*after), "1");
    EXPECT_EQ(loads(), 1);
    {
        duck::Connection reader(duck::open_database(cache_file(*after).string()));
        EXPECT_EQ(reader.query("SELECT count(*) FROM t").row_count(), 1U);
    }
    after->refresh();
    EXPECT_FALSE(fs::exists(cache_file(*after)));
    EXPECT_FALSE(fs::exists(cache_file(*after).string() + ".wal"));
    EXPECT_EQ(value(*engine(k_file_cached)), "2");
    EXPECT_EQ(loads(), 2);
}

TEST_F(CacheModes, AFailedFirstLoadOfTheCacheFileLeavesNoTableInIt) {
    write_file(data_files() / "u.parquet", "damaged");
    {
        const auto failed = engine(k_file_cached);
        EXPECT_THROW(failed->open(), util::HttpError);
        EXPECT_FALSE(failed->have_cache());  // what was loaded before u failed went with it
    }
    {
        duck::Connection reader(duck::open_database(cache_file(*engine(k_file_cached)).string()));
        EXPECT_EQ(reader.query("SELECT * FROM duckdb_tables()").row_count(), 0U);
    }
    fs::remove(data_files() / "u.parquet");
    const int before = loads();
    EXPECT_EQ(value(*engine(k_file_cached)), "1");
    EXPECT_EQ(loads(), before + 1);
}

TEST_F(CacheModes, RefreshOfACacheFileWaitsForTheRequestsReadingIt) {
    auto holder = engine(k_file_cached);
    EXPECT_EQ(value(*holder), "1");
    const fs::path file = cache_file(*holder);
    auto refreshed = std::async(std::launch::async, [&] { engine(k_file_cached)->refresh(); });
    EXPECT_EQ(refreshed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(file));
    holder.reset();
    refreshed.get();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CacheModes, FileWithoutCacheReloadsEveryFileAndKeepsTablesOfFilesThatLeft) {
    write_parquet(data_files() / "u.parquet", "SELECT 10 AS w");
    const auto e = engine(k_file);
    EXPECT_EQ(value(*e), "1");
    EXPECT_EQ(loads(), 2);
    EXPECT_FALSE(e->is_loaded());
    set_value(2);
    fs::remove(data_files() / "u.parquet");
    EXPECT_EQ(value(*engine(k_file)), "2");
    EXPECT_EQ(loads(), 3);
    const auto listing = engine(k_file);
    std::vector<std::string> tables;
    for (const data::Value& name : listing->get_tables(false)) {
        tables.push_back(*name.get_if<std::string>());
    }
    EXPECT_THAT(tables, UnorderedElementsAre("t", "u"));
    listing->close();
    EXPECT_TRUE(listing->is_open());
    listing->refresh();
    EXPECT_FALSE(listing->is_open());
    EXPECT_TRUE(fs::exists(cache_file(*listing)));
}

TEST_F(CacheModes, AReloadOfTheCacheFileLeavesAResultBeingReadWhole) {
    auto reading = engine(k_file)->exec("SELECT v FROM t, range(300000)");
    ASSERT_TRUE(reading->next());
    set_value(2);
    EXPECT_EQ(value(*engine(k_file)), "2");
    std::size_t rows = 0;
    while (auto batch = reading->next()) rows += batch->num_rows();
    EXPECT_EQ(rows, 200000U);
}

TEST_F(CacheModes, RefreshOfAnObjectThatNeverOpenedDropsOnlyTheKeysCache) {
    EXPECT_EQ(value(*engine(k_memory_cached)), "1");
    EXPECT_EQ(value(*engine(k_file_cached)), "1");
    // Another key (another pattern) keeps its entry.
    Json other = k_memory_cached;
    other["path_pattern"] = "t.*";
    const auto neighbour = engine(other);
    EXPECT_EQ(value(*neighbour), "1");
    neighbour->close();

    engine(k_memory_cached)->refresh();
    EXPECT_FALSE(engine(k_memory_cached)->is_loaded());
    EXPECT_TRUE(engine(other)->is_loaded());
    engine(k_file_cached)->refresh();
    EXPECT_FALSE(engine(k_file_cached)->is_loaded());
    engine(other)->refresh();
}

TEST_F(CacheModes, QueriesReadNoFileBeyondTheSetInEveryMode) {
    write_file(data_folder() / "main_key.txt", "the installation key");
    write_parquet(temp_ / "elsewhere" / "other.parquet", "SELECT 5 AS v");
    const std::string own = (data_files() / "t.parquet").string();
    for (const Json& mode : {k_memory_cached, k_memory, k_file_cached, k_file}) {
        EXPECT_EQ(value(*engine(mode)), "1") << mode;
        // The set's own file stays readable, for the reloads of the mode.
        EXPECT_EQ(rows_of(*engine(mode), "SELECT v FROM read_parquet('" + own + "')"), "1") << mode;
        for (const std::string& text :
             {"SELECT content FROM read_text('" + (data_folder() / "main_key.txt").string() + "')",
              "SELECT * FROM '" + (temp_ / "elsewhere" / "other.parquet").string() + "'",
              "COPY t TO '" + (temp_ / "elsewhere" / "copy.csv").string() + "'"}) {
            const models::Reporter report = engine(mode)->execute_query(text);
            EXPECT_NE(report.error.find("Permission Error"), std::string::npos)
                << mode << ": " << text << ": " << report.error;
        }
        engine(mode)->refresh();
    }
    EXPECT_FALSE(fs::exists(temp_ / "elsewhere" / "copy.csv"));
}

// A file engine's database serves every request on its files: free SQL changes none of its
// settings in any mode, which would hold for those requests.
TEST_F(CacheModes, QueriesChangeNoSettingOfTheDatabaseInEveryMode) {
    for (const Json& mode : {k_memory_cached, k_memory, k_file_cached, k_file}) {
        const std::string limit = rows_of(*engine(mode), "SELECT current_setting('memory_limit')");
        for (const std::string& text :
             {std::string("SET memory_limit = '1MB'"), std::string("\xEF\xBB\xBFSET threads = 64"),
              std::string("PRAGMA memory_limit = '1MB'"), std::string("RESET memory_limit")}) {
            const models::Reporter report = engine(mode)->execute_query(text);
            EXPECT_NE(report.error.find("Cannot change the settings of a shared"),
                      std::string::npos)
                << mode << ": " << text << ": " << report.error;
        }
        EXPECT_EQ(rows_of(*engine(mode), "SELECT current_setting('memory_limit')"), limit) << mode;
        engine(mode)->refresh();
    }
}

TEST_F(CacheModes, FirstOpensOfOneKeyAtTheSameTimeLoadOnce) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 8; ++i) {
        runs.push_back(std::async(std::launch::async, [&] {
            const auto e = engine(k_memory_cached);
            return rows_of(*e, "SELECT v FROM t, range(50000) LIMIT 1");
        }));
    }
    for (auto& run : runs) EXPECT_EQ(run.get(), "1");
    EXPECT_EQ(loads(), 1);
}

}  // namespace
}  // namespace vexa::sqlengines
