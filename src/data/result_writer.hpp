#pragma once
// Writers of a whole result in one format (data.result_writer), and their registry by format
// name: the one road from a result to its bytes, whether they become a file or a streamed
// answer. A writer is pulled for its bytes piece by piece (next) or asked for a whole file
// (write_file); formats that a library can only make as files (workbooks, Parquet) do the
// latter alone. The HTTP layer turns a writer into a chunked answer (http/writer_answer.hpp).
//
// Writers over a BatchStream come from the registry (make_writer), which holds "json_rows",
// "csv", "json", "xlsx" and "parquet" from the start; other formats join it with
// register_writer. A writer over a source of its own (an XML document built from something
// that is no stream) derives from ResultWriter directly and is used the same way.
//
// Every writer reads the stream's schema() before its first row, so it knows the columns also
// of a result without rows. A writer is used by one thread at a time and must not outlive its
// stream; the registry may be read from any thread, and register_writer is for start-up.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/batch_stream.hpp"

namespace vexa::data {

//! The size of piece that pullers of bulk bytes ask for.
inline constexpr std::size_t k_write_chunk = 64 * 1024;

class ResultWriter {
  public:
    virtual ~ResultWriter() = default;
    ResultWriter() = default;
    ResultWriter(const ResultWriter&) = delete;
    ResultWriter& operator=(const ResultWriter&) = delete;

    //! The media type of the bytes, as an answer's Content-Type shows it.
    [[nodiscard]] virtual std::string_view content_type() const = 0;

    //! Whether next() hands out the bytes piece by piece; false for a format that is only ever
    //! made as a whole file (write_file).
    [[nodiscard]] virtual bool streams() const { return true; }

    //! Appends the next bytes to `out`, at least `chunk` of them unless the result ends first,
    //! and answers true while more may follow. Throws what reading or formatting throws; the
    //! bytes appended before the failure stay in `out`, and nothing follows them. Requires
    //! streams(); the base throws std::logic_error.
    virtual bool next(std::string& out, std::size_t chunk = k_write_chunk);

    //! Writes every byte into a new file at `path` (emptying one there) and answers true; false
    //! when the format writes no file for this result (no format does so today; a result
    //! without rows still gets a file of its columns). Throws std::filesystem::filesystem_error when the file cannot be written, and
    //! what next() throws; what was written before a failure may stay in the file. The base
    //! drains next() into the file.
    [[nodiscard]] virtual bool write_file(const std::filesystem::path& path);
};

//! A writer of a format that a library makes only as whole files (a workbook, Parquet): `write`
//! writes the stream into a new file at the path and answers whether it wrote one.
class WholeFileWriter final : public ResultWriter {
  public:
    using Write = std::function<bool(BatchStream& stream, const std::filesystem::path& path)>;
    WholeFileWriter(BatchStream& stream, std::string_view content_type, Write write)
        : stream_(stream), content_type_(content_type), write_(std::move(write)) {}

    [[nodiscard]] std::string_view content_type() const override { return content_type_; }
    [[nodiscard]] bool streams() const override { return false; }
    [[nodiscard]] bool write_file(const std::filesystem::path& path) override {
        return write_(stream_, path);
    }

  private:
    BatchStream& stream_;
    const std::string_view content_type_;
    const Write write_;
};

//! What a caller adds to a writer made by the registry; each member may be left empty.
struct WriterHooks {
    //! Called once with the columns, before the writer's first byte; answers text that goes
    //! before the format's own bytes (the streamed answer's head, which also records the columns).
    std::function<std::string(const Schema&)> head;
    //! Called once after the last row; answers text that goes after the format's own bytes.
    std::function<std::string()> footer;
    //! Sees each batch as it is read, possibly on a pool thread while earlier rows are formatted.
    std::function<void(const Batch&)> on_batch;
    //! Pool threads that format a text format's rows at once for this writer (RowPieces); 0
    //! formats them on the calling thread.
    unsigned helpers = default_helpers();

    //! Up to 4, one less than the cores.
    static unsigned default_helpers();
};

//! A writer of `stream` (borrowed; it must outlive the writer) with `hooks`.
using WriterFactory =
    std::function<std::unique_ptr<ResultWriter>(BatchStream& stream, WriterHooks hooks)>;

//! A format of the registry.
struct WriterFormat {
    std::string name;  //!< "csv"
    WriterFactory make;
};

//! Adds a format. Throws std::invalid_argument when its name is taken or it has no factory.
void register_writer(WriterFormat format);

//! The format named `name`, or null.
[[nodiscard]] const WriterFormat* find_writer(std::string_view name);

//! The names of the formats, in the order they joined.
[[nodiscard]] std::vector<std::string> writer_names();

//! A writer of `stream` in the format `name`. Throws std::invalid_argument for an unknown name,
//! and for a head, footer or on_batch given to a format that writes whole files.
[[nodiscard]] std::unique_ptr<ResultWriter> make_writer(std::string_view name, BatchStream& stream,
                                                        WriterHooks hooks = {});

}  // namespace vexa::data
