// The column lists of saved queries that the reporter keeps in the state database.

#include <gtest/gtest.h>

#include <string>

#include "data/batch_builder.hpp"
#include "models/query_store.hpp"
#include "models/reporting.hpp"
#include "state_database.hpp"
#include "support/temp_dir.hpp"

namespace vexa::models {
namespace {

// Gives each test a state database in its own folder, holding three old rows for query 7 and one
// for query 8. The tests then run a Reporter and compare the rows of both queries, to see what was
// replaced and what was left alone.
class FieldsTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: state_db() is used by the next lines, and the table must exist before
        // rows go in.
        init_state_db(folder_ / "state.db");
        state_db()->connection([](sqlite::SqliteConnection& c) { query_store::create_tables(c); });
        // Rows left by earlier runs of query 7 and of another query.
        for (const auto& [id, name] :
             {std::pair{7, "old_a"}, {7, "old_b"}, {7, "old_c"}, {8, "x"}}) {
            state_db()->exec(
                "INSERT INTO fields (query_id, column_name, data_type) VALUES (:id, :name, 'str')",
                {{"id", id}, {"name", name}});
        }
    }

    // Joins the rows as "name:type " with a space after each one, so the expected texts end in a
    // space too.
    static std::string rows_of(std::int64_t query_id) {
        std::string out;
        for (const auto& row : state_db()->execute_raw(
                 "SELECT column_name, data_type FROM fields WHERE query_id = :id",
                 {{"id", query_id}})) {
            out += row[0].get<std::string>() + ":" + row[1].get<std::string>() + " ";
        }
        return out;
    }

    //! A reporter over one frame of (id, name), for query `query_id`.
    static Reporter reporter_for(std::optional<std::int64_t> query_id) {
        data::BatchBuilder builder({"id", "name"});
        builder.int64(1).string("a");
        builder.end_row();
        std::vector<data::Batch> frames;
        frames.push_back(builder.finish());
        Reporter reporter(nullptr, query_id);
        reporter.set_df(data::stream_of(data::Flavour::frames, nullptr, std::move(frames)));
        return reporter;
    }

    // Drains the generator. next() returns false on failure as well as at the end, so error() has
    // to be checked afterwards. The function returns void because ASSERT macros need that.
    static void stream(Reporter& reporter) {
        JsonGenerator generator = reporter.json_generator();
        std::string out;
        while (generator.next(out)) {
        }
        ASSERT_FALSE(generator.error());
    }

    vexa::test::TempDir folder_;
};

TEST_F(FieldsTable, IsCreatedAsTheCatalogueDefinesIt) {
    // Creating it again changes nothing.
    state_db()->connection([](sqlite::SqliteConnection& c) { query_store::create_tables(c); });
    std::string columns;
    // In table_info, columns 1, 2, 3 and 5 are the name, the type, the not-null flag and the
    // position in the primary key. "0 0" therefore means the column may be null and belongs to no
    // key.
    for (const auto& row : state_db()->execute_raw("PRAGMA table_info(fields)")) {
        columns += row[1].get<std::string>() + " " + row[2].get<std::string>() + " " +
                   std::to_string(row[3].get<int>()) + " " + std::to_string(row[5].get<int>()) +
                   "; ";
    }
    EXPECT_EQ(columns, "query_id INTEGER 0 0; column_name VARCHAR 0 0; data_type VARCHAR 0 0; ");
    EXPECT_EQ(
        state_db()->get_single_value(
            "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'fields' AND type = 'index'"),
        0);
    EXPECT_EQ(rows_of(8), "x:str ");
}

TEST_F(FieldsTable, ARunReplacesOnlyItsOwnQuerysRows) {
    // The three old rows are replaced by the two columns of the new frame.
    Reporter streamed = reporter_for(7);
    stream(streamed);
    EXPECT_EQ(rows_of(7), "id:int name:str ");
    EXPECT_EQ(rows_of(8), "x:str ");

    // plain_data() records the columns just as streaming does, this time for query 8.
    Reporter read_whole = reporter_for(8);
    ASSERT_TRUE(read_whole.plain_data());
    EXPECT_EQ(rows_of(8), "id:int name:str ");
    EXPECT_EQ(rows_of(7), "id:int name:str ");
}

TEST_F(FieldsTable, RunsWithoutAQueryOrColumnsTouchNothing) {
    Reporter no_query = reporter_for(std::nullopt);
    stream(no_query);
    ASSERT_TRUE(reporter_for(std::nullopt).plain_data());

    // There is a query id here but no frame, hence no columns, and the old rows must not be
    // cleared.
    Reporter no_columns(nullptr, 7);
    no_columns.set_df(data::stream_of(data::Flavour::frames, nullptr, {}));
    stream(no_columns);

    // Reading the columns or handing the result on records nothing either.
    Reporter handed_on = reporter_for(7);
    EXPECT_EQ(handed_on.get_meta().size(), 2U);
    EXPECT_TRUE(handed_on.get_duckdb_source());
    Reporter read_by_pandas = reporter_for(7);
    EXPECT_TRUE(read_by_pandas.get_pandas());

    // One check at the end covers every run above, since any write for query 7 would have changed
    // these rows.
    EXPECT_EQ(rows_of(7), "old_a:str old_b:str old_c:str ");
}

TEST_F(FieldsTable, AStateDatabaseErrorEndsTheAnswerBeforeItsFirstByte) {
    // Without the table, recording the columns has to fail.
    state_db()->exec("DROP TABLE fields");
    Reporter reporter = reporter_for(7);
    JsonGenerator generator = reporter.json_generator();
    std::string out;
    // The failure comes in the first call, before any output, and next() does not throw. The
    // exception is kept in error() and rethrown below to check its type.
    EXPECT_FALSE(generator.next(out));
    EXPECT_EQ(out, "");
    EXPECT_THROW(std::rethrow_exception(generator.error()), sqlite::OperationalError);
}

}  // namespace
}  // namespace vexa::models
