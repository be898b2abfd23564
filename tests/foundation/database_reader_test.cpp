/*
 * Tests the database reader against a fake driver, so no server is needed. read_database asks the
 * driver for a cursor, executes the query on it, takes the described columns, gives repeated names
 * new ones and then either collects the rows in one frame or hands back a stream that fetches on
 * demand. The fake writes what is done to it into a Record owned by the fixture, and the tests
 * compare that Record and the returned frames with what they expect.
 */
#include "database_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/rows.hpp"
#include "support/log_env.hpp"

namespace vexa::database_reader {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A driver whose result is `rows` rows of one integer column per name (the row number), which
// records what is done to it.
struct Record {
    std::vector<std::string> executed;
    // Holds the parameters of the latest execute only, while the queries above pile up.
    nlohmann::ordered_json parameters;
    std::size_t cursors = 0;
    std::size_t fetches = 0;
    std::size_t closed = 0;
};

// Keeps a reference to the Record, which must outlive the cursor; the names are its own copy and
// so is the reading position, so each cursor starts at row 0.
class FakeCursor final : public Cursor {
  public:
    FakeCursor(Record& record, std::vector<std::string> names, std::size_t rows)
        : record_(record), names_(std::move(names)), rows_(rows) {}
    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        record_.executed.emplace_back(query);
        record_.parameters = parameters;
    }
    std::optional<std::vector<ColumnDescription>> description() override {
        // No names make the fake act as a statement without a result description.
        if (names_.empty()) return std::nullopt;
        std::vector<ColumnDescription> out;
        for (const auto& name : names_) {
            out.push_back({name, {23, nullptr}, data::make_type(data::TypeId::int64)});
        }
        return out;
    }
    // Goes on where the last call stopped and returns the number of rows added, 0 at the end. With
    // 250,000 rows and calls for 100,000 it gives 100,000, 100,000, 50,000 and then 0.
    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        ++record_.fetches;
        std::size_t n = 0;
        for (; n < max_rows && next_ < rows_; ++n, ++next_) {
            for (std::size_t c = 0; c < names_.size(); ++c) {
                builder.int64(static_cast<std::int64_t>(next_));
            }
            builder.end_row();
        }
        return n;
    }
    void close() override { ++record_.closed; }

  private:
    Record& record_;
    std::vector<std::string> names_;
    std::size_t rows_;
    std::size_t next_ = 0;
};

class FakeDriver final : public DatabaseConnection {
  public:
    FakeDriver(Record& record, std::vector<std::string> names, std::size_t rows)
        : record_(record), names_(std::move(names)), rows_(rows) {}
    std::unique_ptr<Cursor> cursor() override {
        ++record_.cursors;
        return std::make_unique<FakeCursor>(record_, names_, rows_);
    }

  private:
    Record& record_;
    std::vector<std::string> names_;
    std::size_t rows_;
};

class Reader : public test::LoggedTest {
  protected:
    std::shared_ptr<FakeDriver> driver(std::vector<std::string> names, std::size_t rows = 0) {
        return std::make_shared<FakeDriver>(record_, std::move(names), rows);
    }
    static std::vector<std::string> names_of(const data::Schema& schema) {
        std::vector<std::string> names;
        for (const auto& field : schema) names.push_back(field.name);
        return names;
    }

    Record record_;
};

struct RenameCase {
    std::vector<std::string> names;
    std::vector<std::string> renamed;
};

// Once a name occurs twice, its first occurrence is numbered too. Names are compared exactly, so
// "A", "a" and "a " are three different ones and stay as they are.
TEST_F(Reader, EveryOccurrenceOfARepeatedNameIsNumberedPerName) {
    const std::vector<RenameCase> cases = {
        {{"id", "name", "id"}, {"id_duplicate1", "name", "id_duplicate2"}},
        {{"a", "a", "a"}, {"a_duplicate1", "a_duplicate2", "a_duplicate3"}},
        {{"a", "b", "a", "b"}, {"a_duplicate1", "b_duplicate1", "a_duplicate2", "b_duplicate2"}},
        {{"A", "a", "a "}, {"A", "a", "a "}},
        {{"x"}, {"x"}},
    };
    for (const RenameCase& c : cases) {
        std::vector<ColumnDescription> described;
        // The details must come through the renaming untouched.
        for (const auto& name : c.names) described.push_back({name, {1, "carried"}});
        std::vector<std::string> out;
        for (const auto& column : fix_duplicates(described)) {
            out.push_back(column.name);
            EXPECT_EQ(column.details, (std::vector<nlohmann::ordered_json>{1, "carried"}));
        }
        EXPECT_EQ(out, c.renamed);
    }
}

TEST_F(Reader, RenamingIsLoggedOnlyWhenANameRepeats) {
    (void)fix_duplicates({{"a", {}}, {"b", {}}});
    EXPECT_THAT(log(), Not(HasSubstr("fixing doubles")));
    (void)fix_duplicates({{"a", {7}}, {"a", {}}});
    EXPECT_THAT(log(), HasSubstr("DEBUG - fixing doubles:\n"));
    // The columns are logged as tuples of the name and its details, so a column without details
    // shows the comma of a one-element tuple.
    EXPECT_THAT(log(), HasSubstr("DEBUG - [('a', 7), ('a',)]\n"));
    EXPECT_THAT(log(), HasSubstr("DEBUG - [('a_duplicate1', 7), ('a_duplicate2',)]\n"));
}

// Numbering turns the names into a_duplicate1, a_duplicate2 and a_duplicate1: the new name of the
// first column meets the third, which did not repeat and keeps its own. The cursor is closed even
// though the read fails.
TEST_F(Reader, ANewNameThatMeetsAnExistingColumnFailsTheRead) {
    auto conn = driver({"a", "a", "a_duplicate1"}, 1);
    EXPECT_THROW((void)read_database("SELECT 1", conn), DuplicateError);
    EXPECT_EQ(record_.closed, 1u);
}

TEST_F(Reader, StreamedFramesFetchOnlyWhenAskedAndHoldEveryRowInOrder) {
    auto conn = driver({"n"}, 250'000);
    ReadResult result =
        read_database("SELECT n FROM t", conn,
                      {.iter_batches = true, .batch_size = 100'000, .execute_options = {1, "x"}});
    EXPECT_THAT(record_.executed, ElementsAre("SELECT n FROM t"));
    EXPECT_EQ(record_.parameters, nlohmann::ordered_json({1, "x"}));
    // The query has run, but no row is fetched before the first next().
    EXPECT_EQ(record_.fetches, 0u);

    auto stream = std::get<std::unique_ptr<data::BatchStream>>(std::move(result));
    EXPECT_EQ(stream->flavour(), data::Flavour::frames);
    std::vector<std::size_t> sizes;
    std::int64_t expected = 0;
    while (auto frame = stream->next()) {
        sizes.push_back(frame->num_rows());
        const data::RowPlan plan(*frame, data::Flavour::frames);
        // Row values are row numbers, so the first value of a frame equals the count of rows
        // before it: 0, 100,000, 200,000. A row lost or repeated earlier would break this.
        EXPECT_EQ(plan.value(0, 0), data::Value(expected));
        expected += static_cast<std::int64_t>(frame->num_rows());
    }
    EXPECT_THAT(sizes, ElementsAre(100'000u, 100'000u, 50'000u));
    EXPECT_EQ(expected, 250'000);
    EXPECT_EQ(record_.closed, 1u);
}

TEST_F(Reader, AStreamWithoutRowsHasTheDescribedColumnsUnderTheirNewNames) {
    auto conn = driver({"id", "name", "id"});
    auto stream = std::get<std::unique_ptr<data::BatchStream>>(read_database(
        "SELECT id, name, id FROM t", conn, {.iter_batches = true, .batch_size = 10}));
    const data::DataType integer = data::make_type(data::TypeId::int64);
    const data::Schema expected{
        {"id_duplicate1", integer}, {"name", integer}, {"id_duplicate2", integer}};
    EXPECT_EQ(stream->schema(), expected);
    // No frame comes at all, not even an empty one, so the columns are known only from the
    // description.
    EXPECT_FALSE(stream->next());
    EXPECT_EQ(stream->schema(), expected);
    auto* frames = dynamic_cast<data::FrameStream*>(stream.get());
    ASSERT_NE(frames, nullptr);
    EXPECT_FALSE(frames->has_frame());
    EXPECT_EQ(frames->described(), expected);
}

TEST_F(Reader, TheStreamKeepsTheConnectionAliveUntilItIsSpent) {
    auto conn = driver({"n"}, 3);
    std::weak_ptr<DatabaseConnection> watch = conn;
    // The pointer is moved in, so from here on nothing in the test itself keeps the driver alive.
    auto stream = std::get<std::unique_ptr<data::BatchStream>>(
        read_database("SELECT n FROM t", std::move(conn), {.iter_batches = true, .batch_size = 2}));
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(names_of(stream->schema()), std::vector<std::string>{"n"});
    while (stream->next()) {
    }
    // The stream object still exists; reaching its end is what lets go of the connection.
    EXPECT_TRUE(watch.expired());
}

TEST_F(Reader, OneFrameHoldsEveryRowAndTheCursorIsClosedFirst) {
    auto conn = driver({"id", "name", "id"}, 5);
    auto frame = std::get<data::Batch>(read_database("SELECT * FROM t", conn));
    EXPECT_EQ(frame.num_rows(), 5u);
    EXPECT_EQ(names_of(frame.schema()),
              (std::vector<std::string>{"id_duplicate1", "name", "id_duplicate2"}));
    EXPECT_EQ(record_.closed, 1u);

    // A statement without a result description: a result without columns.
    auto empty = std::get<data::Batch>(read_database("SELECT", driver({}, 0)));
    EXPECT_EQ(empty.num_columns(), 0u);
}

TEST_F(Reader, StatementsThatAreNotReadsAndBatchesWithoutASizeAreRefused) {
    auto conn = driver({"n"});
    try {
        (void)read_database("delete from t", conn, {.dialect = sql::Dialect::postgres});
        FAIL();
    } catch (const UnsuitableSQLError& e) {
        // The keyword is reported in capitals though the query has it in small letters.
        EXPECT_STREQ(e.what(), "DELETE statements are not valid 'read' queries");
    }
    try {
        (void)read_database("SELECT 1", conn, {.iter_batches = true, .batch_size = 0});
        FAIL();
    } catch (const util::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot set `iter_batches` without also setting a non-zero `batch_size`");
    }
    // Both refusals come before a cursor is opened, so nothing reaches the database.
    EXPECT_EQ(record_.cursors, 0u);
}

}  // namespace
}  // namespace vexa::database_reader
