// The column lists of saved queries that the reporter keeps in the state database.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/query_store.hpp"
#include "core/reporting.hpp"
#include "data/batch_builder.hpp"
#include "state_database.hpp"
#include "support/log_capture.hpp"

namespace vexa::core {
namespace {

// Every test starts from the same four stored rows: three old columns of query 7 and one of query
// 8. A run of query 7 can then be seen to replace the first three and leave the fourth alone.
class FieldsTable : public vexa::test::LogCaptureTest {
  protected:
    void SetUp() override {
        // The base class goes first, because db_file() builds on temp_, which comes from it.
        LogCaptureTest::SetUp();
        init_state_db(db_file());
        state_db()->connection(
            [](sqlite::SqliteConnection& c) { catalogue::query_store::create_tables(c); });
        // Rows left by earlier runs of query 7 and of another query.
        for (const auto& [id, name] :
             {std::pair{7, "old_a"}, {7, "old_b"}, {7, "old_c"}, {8, "x"}}) {
            state_db()->exec(
                "INSERT INTO fields (query_id, column_name, data_type) VALUES (:id, :name, 'str')",
                {{"id", id}, {"name", name}});
        }
    }

    // Joins the stored columns as "name:type " in the order the database returns them, so every
    // expected text ends in a blank: query 8 starts as "x:str ". A query without rows gives an
    // empty text.
    static std::string rows_of(std::int64_t query_id) {
        std::string out;
        for (const auto& row : state_db()->execute_raw(
                 "SELECT column_name, data_type FROM fields WHERE query_id = :id",
                 {{"id", query_id}})) {
            out += row[0].get<std::string>() + ":" + row[1].get<std::string>() + " ";
        }
        return out;
    }

    std::filesystem::path db_file() const { return temp_ / "state.db"; }

    //! A reporter over one frame of one row, for query `query_id`: the first column an integer,
    //! the others texts.
    static Reporter reporter_for(std::optional<std::int64_t> query_id,
                                 std::vector<std::string> columns = {"id", "name"}) {
        // A row needs one value for each column: the integer fills the first and the loop the
        // others, so `columns` must hold at least one name.
        data::BatchBuilder builder(columns);
        builder.int64(1);
        for (std::size_t i = 1; i < columns.size(); ++i) builder.string("a");
        builder.end_row();
        std::vector<data::Batch> frames;
        frames.push_back(builder.finish());
        Reporter reporter(nullptr, query_id);
        // No schema is passed, so the columns and their types come from the frame itself.
        reporter.set_df(data::stream_of(data::Flavour::frames, nullptr, std::move(frames)));
        return reporter;
    }

    //! The whole streamed answer.
    static std::string stream(Reporter& reporter) {
        // The generator dies when this function returns. As columns can also be recorded at that
        // moment, callers may look at the table straight after the call.
        JsonGenerator generator = reporter.json_generator();
        std::string out;
        // `out` is never cleared between calls: next() adds its bytes to it.
        while (generator.next(out)) {
        }
        EXPECT_FALSE(generator.error());
        return out;
    }
};

// What reporter_for() streams with its default columns. The types under "meta" are the ones the
// table stores, here "id:int name:str ".
constexpr std::string_view k_answer =
    R"({"elapsed":0,"data":[[1,"a"]],"error":"","traceback":"","rows":1,"meta":[)"
    R"({"column_name":"id","data_type":"int"},{"column_name":"name","data_type":"str"}]})";

TEST_F(FieldsTable, IsCreatedAsTheCatalogueDefinesIt) {
    // Creating it again changes nothing.
    state_db()->connection(
        [](sqlite::SqliteConnection& c) { catalogue::query_store::create_tables(c); });
    std::string columns;
    // SQLite gives one row per column: 1 is the name, 2 the type, 3 the NOT NULL flag and 5 the
    // place in the primary key. "query_id INTEGER 0 0" is thus a column that may be null and
    // belongs to no key.
    for (const auto& row : state_db()->execute_raw("PRAGMA table_info(fields)")) {
        columns += row[1].get<std::string>() + " " + row[2].get<std::string>() + " " +
                   std::to_string(row[3].get<int>()) + " " + std::to_string(row[5].get<int>()) +
                   "; ";
    }
    EXPECT_EQ(columns, "query_id INTEGER 0 0; column_name VARCHAR 0 0; data_type VARCHAR 0 0; ");
    // An index would be one more page for a run to change, which would also upset the frame count
    // in ARunReplacesItsRowsInOneCommit.
    EXPECT_EQ(
        state_db()->get_single_value(
            "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'fields' AND type = 'index'"),
        0);
    EXPECT_EQ(rows_of(8), "x:str ");
}

TEST_F(FieldsTable, ARunReplacesOnlyItsOwnQuerysRows) {
    // Both ways of reading a result to its end record the columns: the streamed answer here,
    // plain_data() below. Each is checked against the rows of the other query.
    Reporter streamed = reporter_for(7);
    stream(streamed);
    EXPECT_EQ(rows_of(7), "id:int name:str ");
    EXPECT_EQ(rows_of(8), "x:str ");

    Reporter read_whole = reporter_for(8);
    ASSERT_TRUE(read_whole.plain_data());
    EXPECT_EQ(rows_of(8), "id:int name:str ");
    EXPECT_EQ(rows_of(7), "id:int name:str ");
}

TEST_F(FieldsTable, RunsWithoutAQueryOrColumnsTouchNothing) {
    // Without a query id there is nothing to file the columns under.
    Reporter no_query = reporter_for(std::nullopt);
    stream(no_query);
    ASSERT_TRUE(reporter_for(std::nullopt).plain_data());

    // This reporter does have a query id, but its stream has neither a frame nor a schema. An
    // empty column list must leave the old rows in place and not just delete them.
    Reporter no_columns(nullptr, 7);
    no_columns.set_df(data::stream_of(data::Flavour::frames, nullptr, {}));
    stream(no_columns);

    // Reading the columns or handing the result on records nothing either.
    Reporter handed_on = reporter_for(7);
    EXPECT_EQ(handed_on.get_meta().size(), 2U);
    EXPECT_TRUE(handed_on.get_duckdb_source());
    Reporter read_by_pandas = reporter_for(7);
    EXPECT_TRUE(read_by_pandas.get_pandas());

    // One check covers all the runs above, since any of them recording would have changed these
    // rows.
    EXPECT_EQ(rows_of(7), "old_a:str old_b:str old_c:str ");
}

TEST_F(FieldsTable, ARunReplacesItsRowsInOneCommit) {
    // The write-ahead log gains one frame per page a commit changes: the table's one page,
    // changed by the deletion and the insertions, gives one frame for one commit and two for a
    // deletion committed on its own.
    state_db()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The log is empty at this point, and building the reporter writes nothing, so the frames
    // counted below come from the run alone.
    Reporter reporter = reporter_for(7);
    stream(reporter);
    EXPECT_EQ(rows_of(7), "id:int name:str ");
    const auto checkpoint = state_db()->execute_raw("PRAGMA wal_checkpoint(PASSIVE)").at(0);
    EXPECT_EQ(checkpoint.at(1), 1) << "frames in the log";

    // A run that finds its columns stored writes nothing.
    state_db()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The same two columns are stored already. Deleting and inserting them again would put a frame
    // in the log, so a count of 0 shows that the run compares before it writes.
    Reporter again = reporter_for(7);
    stream(again);
    EXPECT_EQ(state_db()->execute_raw("PRAGMA wal_checkpoint(PASSIVE)").at(0).at(1), 0);
}

TEST_F(FieldsTable, ConcurrentRunsOfOneQueryLeaveTheRowsOfOneRun) {
    // The lists share no name and differ in length, so a mixture of two runs cannot look like
    // either of them.
    const std::vector<std::vector<std::string>> column_lists = {{"id", "name"},
                                                                {"k", "a", "b", "c"}};
    for (int round = 0; round < 10; ++round) {
        constexpr int k_runs = 8;
        // A starting gate: each thread builds its reporter, counts itself in and spins until all
        // eight are there. Without it, early threads could finish before the last one starts and
        // the writes would hardly overlap.
        std::atomic<int> ready{0};
        std::vector<std::thread> runs;
        for (int run = 0; run < k_runs; ++run) {
            // Half the runs find the other half's columns stored: every run writes.
            runs.emplace_back([&, run] {
                Reporter reporter = reporter_for(7, column_lists[run % 2]);
                ++ready;
                while (ready < k_runs) std::this_thread::yield();
                stream(reporter);
            });
        }
        // The threads use `ready` and `column_lists` by reference, so they must end before the
        // round does. The rows are final only after that, too.
        for (auto& run : runs) run.join();
        const std::string rows = rows_of(7);
        // Deletions and insertions that interleave would leave both lists, or one of them twice.
        // Whether they meet depends on timing, hence the ten rounds.
        EXPECT_TRUE(rows == "id:int name:str " || rows == "k:int a:str b:str c:str ")
            << "round " << round << ": " << rows;
    }
    EXPECT_EQ(rows_of(8), "x:str ");
}

TEST_F(FieldsTable, AWriteLockHeldWhileTheAnswerStreamsNeverCutsIt) {
    // A second connection to the same file takes the write lock at once, before it has anything to
    // write. Reading stays possible, which rows_of() relies on below.
    sqlite::SqliteConnection holder = sqlite::SqliteConnection::open(db_file());
    holder.run("BEGIN IMMEDIATE");
    Reporter reporter = reporter_for(7);
    {
        JsonGenerator generator = reporter.json_generator();
        std::string out;
        while (generator.next(out)) {
        }
        EXPECT_FALSE(generator.error());
        EXPECT_EQ(out, k_answer);
        // Still the old columns; the lock goes before the generator does.
        EXPECT_EQ(rows_of(7), "old_a:str old_b:str old_c:str ");
        // Giving up the lock here lets the generator's last attempt, made as it is destroyed at
        // the end of this block, store the new columns.
        holder.commit();
    }
    EXPECT_EQ(rows_of(7), "id:int name:str ");
    const auto logged = messages();
    // Only the attempt before the answer met the lock. It is searched for among the messages, as
    // others may be logged around it.
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "ERROR - recording the columns before the answer: database is locked"),
              logged.end());
}

TEST_F(FieldsTable, AStateDatabaseErrorNeverCutsTheAnswer) {
    // Without the table both attempts fail, the one before the answer and the one after it. Each
    // leaves its own message, and the bytes sent stay the same.
    state_db()->exec("DROP TABLE fields");
    Reporter reporter = reporter_for(7);
    EXPECT_EQ(stream(reporter), k_answer);
    const auto logged = messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "ERROR - recording the columns before the answer: no such table: fields"),
              logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "ERROR - recording the columns after the answer: no such table: fields"),
              logged.end());
}

TEST_F(FieldsTable, AStateDatabaseErrorReachesTheReaderOfTheWholeResult) {
    state_db()->exec("DROP TABLE fields");
    Reporter reporter = reporter_for(7);
    // Here the error is thrown to the caller, where the streamed answer only logs it.
    EXPECT_THROW(reporter.plain_data(), sqlite::OperationalError);
}

}  // namespace
}  // namespace vexa::core
