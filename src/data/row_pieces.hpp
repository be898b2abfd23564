#pragma once
// The rows of a stream turned into text piece by piece, for every writer of a whole result (the
// streamed JSON answer, CSV and JSON files): the batches are cut into pieces of a few thousand
// rows, each piece is formatted by the writer's function, on helper threads when there are any,
// and the texts are handed out in the stream's order.
//
// Without helper threads, everything happens on the thread that calls next(). With them, the
// pieces of the batches read so far are formatted on the helpers while earlier texts are handed
// out, a bounded number ahead (about 10 MB of text for the JSON answer), and the stream is read
// one batch ahead on a thread of its own (one thread at a time reads it, never two at once; the
// OnBatch function runs there too). The helpers and the reader start only once a result has more
// than one piece. A RowPieces is used by one thread at a time.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/batch_stream.hpp"
#include "data/rows.hpp"

namespace vexa::data {

class RowPieces {
  public:
    //! Appends the text of rows [begin, end) of plan.batch() to `text`. Runs on a helper thread
    //! when there are helpers, for several pieces at once: it may only read the plan.
    using Format = std::function<void(const RowPlan& plan, std::size_t begin, std::size_t end,
                                      std::string& text)>;
    //! Sees each batch as it is read, on the reading thread (to count rows, say).
    using OnBatch = std::function<void(const Batch& batch)>;

    //! The pieces of `stream` (which must outlive this object) read on `road`, formatted by
    //! `format` on `helper_threads` helpers beside the calling thread (0: on the calling thread).
    RowPieces(BatchStream& stream, Road road, Format format, unsigned helper_threads,
              OnBatch on_batch = {});
    ~RowPieces();
    RowPieces(const RowPieces&) = delete;
    RowPieces& operator=(const RowPieces&) = delete;

    //! Sets `text` to the next piece's text (valid until the next call) and answers true; false
    //! once every row has been handed out (a batch without rows gives no piece). Throws what the
    //! stream or `format` throws, once the texts of the rows read before the failure have been
    //! handed out; nothing is formatted afterwards.
    bool next(std::string_view& text);

    //! With helper threads, starts reading the first batch on the reading thread at once, so
    //! that it is read while the caller prepares what goes before the rows.
    void read_ahead();

    //! The formatting threads a writer takes by default: up to 4, one less than the cores.
    static unsigned default_helpers();

    struct Work;
    struct Piece;
    class Pool;
    class Reader;

  private:
    //! Reads the next batch; null after the last.
    static std::shared_ptr<Work> read_work(BatchStream& stream, Road road, const OnBatch& on_batch);
    //! Cuts the stream's batches into pieces until enough are in flight.
    void top_up();

    BatchStream& stream_;
    const Road road_;
    const Format format_;
    const OnBatch on_batch_;
    const unsigned helpers_;
    std::exception_ptr stream_error_;  // raised once the pieces before it are out
    bool stream_spent_ = false;
    std::shared_ptr<Work> work_;  // the batch being cut into pieces
    std::size_t next_row_ = 0;
    std::deque<std::shared_ptr<Piece>> in_flight_;  // in the stream's order
    std::vector<std::shared_ptr<Piece>> spare_;     // handed out, kept for their buffers
    std::shared_ptr<Piece> current_;                // the piece whose text was handed out last
    std::unique_ptr<Pool> pool_;                    // started with the second piece
    std::unique_ptr<Reader> reader_;                // started with the pool, ended with the stream
};

}  // namespace vexa::data
