#pragma once
// The duplicate-safe database reader: runs one SQL statement through a database driver and
// hands its result out as data frames (batches whose column types follow their values), either
// one frame with every row or a stream of frames of a fixed number of rows. Before any frame is
// built it renames the result columns whose names repeat, since a frame cannot hold two columns
// of one name while SQL results often do (a join selecting `id` from two tables): every
// occurrence of a repeated name, the first included, becomes name + "_duplicate" + its number.
//
// The driver seam: each database engine implements DatabaseConnection and Cursor over its client
// library. The reader only executes, asks for the column descriptions, fetches rows into a
// BatchBuilder and closes; it never closes the database connection itself.
//
// The reader refuses statements that are not reads (sql::read_refusal) before the driver sees
// them. A reader call, and the stream it answers, belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/batch.hpp"
#include "data/batch_builder.hpp"
#include "data/batch_stream.hpp"
#include "sql/dialect.hpp"
#include "util/error.hpp"

namespace vexa::database_reader {

//! One result column as the driver describes it: its name, whatever else the driver gives (type
//! code, sizes, precision, scale, nullability), carried along for the log, and the frame type
//! the driver's values of the column make, which types a result without rows. The frames follow
//! it where values cannot tell (data::ColumnBuilder::follow_description): a column described as
//! uint64 is unsigned in every frame, one described as JSON text holds texts marked as such.
struct ColumnDescription {
    std::string name;
    std::vector<nlohmann::ordered_json> details;
    //! TypeId::null (the default) where the driver cannot tell.
    data::DataType type = {};
    friend bool operator==(const ColumnDescription&, const ColumnDescription&) = default;
};

//! How the log shows a description: as the driver's tuple ('id', 23, None, ...).
std::string log_repr(const ColumnDescription& description);

//! An open statement of a driver. Implementations may throw their driver's errors anywhere.
class Cursor {
  public:
    virtual ~Cursor() = default;
    //! Sends `query`, with `parameters` (null: none; otherwise what the driver binds, an array
    //! or an object of named values).
    virtual void execute(std::string_view query, const nlohmann::ordered_json& parameters) = 0;
    //! The columns of the executed statement's result; none when it returns no rows.
    virtual std::optional<std::vector<ColumnDescription>> description() = 0;
    //! Appends up to `max_rows` further rows to `builder`, row by row (one value per column,
    //! then end_row()), and answers how many it appended; 0 once the result is spent.
    virtual std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) = 0;
    //! Releases the statement; harmless when repeated.
    virtual void close() = 0;
};

//! An open database connection of a driver, which makes cursors. The cursors it makes keep
//! whatever of the connection they need alive.
class DatabaseConnection {
  public:
    virtual ~DatabaseConnection() = default;
    //! A new cursor. Throws the driver's errors.
    virtual std::unique_ptr<Cursor> cursor() = 0;
};

//! A statement that is not a read, refused before it is sent:
//! "<KW> statements are not valid 'read' queries".
class UnsuitableSQLError : public util::Error {
  public:
    using Error::Error;
};

//! Two columns that carry one name after the renaming (a result holding a, a and a_duplicate1).
class DuplicateError : public util::Error {
  public:
    using Error::Error;
};

struct ReadOptions {
    //! True: answer a stream of frames; false: one frame with every row.
    bool iter_batches = false;
    //! Rows per frame of the stream; required (non-zero) with iter_batches.
    std::optional<std::size_t> batch_size = std::nullopt;
    //! Handed to the driver's execute call (query parameters); null for none.
    nlohmann::ordered_json execute_options = nullptr;
    //! The dialect by whose keywords a statement is judged a read.
    sql::Dialect dialect = sql::Dialect::generic;
};

//! The new names of a result's columns: each name that occurs more than once becomes, at every
//! occurrence in order, name + "_duplicate" + 1, 2, ...; names are compared exactly (case and
//! blanks count). When no name repeats the list comes back unchanged and nothing is logged;
//! otherwise "fixing doubles:", the old and the new descriptions are written at debug level.
[[nodiscard]] std::vector<ColumnDescription> fix_duplicates(
    std::vector<ColumnDescription> descriptions);

using ReadResult = std::variant<data::Batch, std::unique_ptr<data::BatchStream>>;

//! Runs `query` on a new cursor of `connection` and answers its result:
//!   - with iter_batches, a frame stream (data::FrameStream) whose frames hold at most
//!     batch_size rows each, in result order; rows are fetched only as frames are asked for,
//!     and the cursor stays open until the last frame is out (or the stream is dropped). The
//!     stream keeps `connection` alive. A result without rows has no frames; the stream's
//!     schema is then the described columns, under their new names, with their driver types.
//!   - otherwise one frame with every row; the cursor is closed before it is returned.
//! Throws util::ValueError "Cannot set `iter_batches` without also setting a non-zero
//! `batch_size`"; UnsuitableSQLError for a statement that is not a read; DuplicateError when
//! the renamed columns still repeat a name; and whatever the driver throws while executing.
//! Errors of later fetches reach the reader of the stream.
[[nodiscard]] ReadResult read_database(std::string_view query,
                                       std::shared_ptr<DatabaseConnection> connection,
                                       const ReadOptions& options = {});

}  // namespace vexa::database_reader
