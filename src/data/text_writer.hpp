#pragma once
// Writers whose bytes are text made row piece by piece (data/row_pieces.hpp): the format's head,
// the texts of the rows joined by its separator, its footer, and around them the head and footer
// of the caller's hooks. The text formats of the registry (data/result_writer.hpp) are made
// here: "json_rows", and the "csv" and "json" files of data/csv_file.hpp and data/json_file.hpp.
//
// One thread at a time pulls a writer; its rows may be formatted on the process's pool.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/result_writer.hpp"
#include "data/row_pieces.hpp"

namespace vexa::data {

//! What makes one text format.
struct TextFormat {
    std::string_view content_type;
    Road road = Road::rows;
    //! The text of rows [begin, end) of a batch; on pool threads for several pieces at once.
    RowPieces::Format rows;
    //! Written between the texts of two pieces that hold rows (a batch without rows has none).
    std::string_view separator;
    //! The format's own text before the rows, made from the columns; none when empty.
    std::function<std::string(const Schema&)> head;
    //! The format's own text after the rows.
    std::string_view footer;
};

class TextWriter final : public ResultWriter {
  public:
    //! A writer of `stream` (borrowed) in `format`, framed by `hooks`.
    TextWriter(BatchStream& stream, TextFormat format, WriterHooks hooks);

    [[nodiscard]] std::string_view content_type() const override { return format_.content_type; }

    //! The first call copies the columns, starts reading the first batch (on the pool, with
    //! helpers) and writes the heads, the hooks' first: a failure there writes nothing. Then
    //! the rows, then after the last the format's footer and the hooks'. After a failure
    //! nothing more is written and the writer answers false.
    bool next(std::string& out, std::size_t chunk = k_write_chunk) override;

    //! Writes the texts into the file as next() would hand them out, each as it comes.
    [[nodiscard]] bool write_file(const std::filesystem::path& path) override;

  private:
    enum class State { start, rows, done };
    //! Hands the bytes to `emit` while `wanted` answers true, and all after the last row.
    void produce(const std::function<void(std::string_view)>& emit,
                 const std::function<bool()>& wanted);

    BatchStream& stream_;
    const TextFormat format_;
    const WriterHooks hooks_;
    State state_ = State::start;
    bool wrote_row_ = false;
    std::optional<RowPieces> pieces_;  // once the heads are out; last, so it goes first
};

//! How a plan writes rows [begin, end) as JSON: RowPlan::write_json (arrays) or
//! RowPlan::write_json_records (objects).
using JsonRows = void (RowPlan::*)(util::JsonWriter&, std::size_t, std::size_t) const;

//! The rows as one JSON array ("[]" without rows) of what `rows` writes, read on `road`;
//! application/json.
[[nodiscard]] std::unique_ptr<ResultWriter> make_json_array_writer(BatchStream& stream, Road road,
                                                                   JsonRows rows,
                                                                   WriterHooks hooks);

//! The rows as one JSON array of arrays of values, read with the rows road of data/rows.hpp:
//! [[1,"a"],[2,"b"]] ("[]" without rows); application/json. The `data` of the streamed answer.
[[nodiscard]] std::unique_ptr<ResultWriter> make_json_rows_writer(BatchStream& stream,
                                                                  WriterHooks hooks = {});

}  // namespace vexa::data
