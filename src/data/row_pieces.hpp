#pragma once
// The rows of a stream turned into text piece by piece, for every text writer of a whole result
// (data/text_writer.hpp: the streamed JSON answer, CSV and JSON files): the batches are cut into
// pieces of a few thousand rows, each piece is formatted by the writer's function, on threads of
// the process's formatting pool when the writer asks for helpers, and the texts are handed out in
// the stream's order.
//
// Without helpers, everything happens on the thread that calls next(). With them, the pieces of
// the batches read so far are formatted on the pool, by at most `helper_threads` of its threads
// at once, while earlier texts are handed out, a bounded number ahead (about 10 MB of text for
// the JSON answer), and the stream is read up to two batches ahead as a task of the same pool
// (one thread at a time reads it, never two at once; the OnBatch function runs there too). The
// pool is one for the process, sized to the cores and started with the first result that uses
// it, so that any number of writers at once adds no thread; its work goes to the thread that
// went idle last, so that a writer's work stays on a few warm threads. A piece or a read that no
// pool thread has begun when the caller needs it is done on the caller's thread, so that a busy
// pool slows a writer down but never stops it, and a caller that would wait for a piece being
// formatted formats the pieces queued after it meanwhile. Pool work runs under the creating
// thread's cancellation (util/cancel.hpp). The pool is used only once a result has more than one
// piece. A RowPieces is used by one thread at a time.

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
    //! Sees each batch as it is read, on the thread that reads it (to count rows, say).
    using OnBatch = std::function<void(const Batch& batch)>;

    //! The pieces of `stream` (which must outlive this object) read on `road`, formatted by
    //! `format` on up to `helper_threads` pool threads at once (0: on the calling thread).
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

    //! With helpers, starts reading the first batch on the pool at once, so that it is read
    //! while the caller prepares what goes before the rows.
    void read_ahead();

    //! The threads of the process's formatting pool (the cores); the pool itself starts with
    //! the first result that uses it.
    static unsigned pool_threads();

    struct Work;
    struct Piece;
    struct Shared;

  private:
    //! Reads the next batch; null after the last.
    static std::shared_ptr<Work> read_work(BatchStream& stream, Road road, const OnBatch& on_batch);
    //! Cuts the stream's batches into pieces until enough are in flight.
    void top_up();
    //! The next batch: the one read ahead, or one read here; null after the last.
    std::shared_ptr<Work> take_work();
    //! Hands every piece in flight to the pool, from now on.
    void start_pool();
    //! Ends the work on the pool: what is queued is dropped, what runs finishes first.
    void halt();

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
    std::shared_ptr<Shared> shared_;  // with the pool's tasks; made with the second piece
    bool pooled_ = false;             // pieces go to the pool
    bool reading_ahead_ = false;      // the stream is read ahead on the pool
};

}  // namespace vexa::data
