#pragma once
// An entry of an archive unpacked on a thread of its own, a few pieces ahead of its reader, so
// that inflating the bytes and using them overlap (the sheets of a large workbook). Memory holds
// at most the pieces of 64 KiB it may be ahead (four unless told). The archive may be used
// meanwhile (zip/archive.hpp serializes its calls).
//
// Used by one thread at a time; the unpacking thread ends when the stream is read to its end,
// fails, or goes.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zip/archive.hpp"

namespace vexa::zip {

class ReadAhead {
  public:
    //! Starts unpacking `stream` on a thread of its own, up to `pieces_ahead` pieces of 64 KiB
    //! ahead of the reader.
    explicit ReadAhead(EntryStream stream, std::size_t pieces_ahead = 4);
    //! Stops the unpacking (what is not read yet is dropped) and waits for its thread.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    //! As EntryStream::read: up to `size` next bytes into `buffer`, 0 at the end; throws what
    //! unpacking threw (BadZipFile), at the place of the bytes it could not give.
    std::size_t read(char* buffer, std::size_t size);
    //! Appends the next unpacked bytes (what is left of a piece, or the next piece) to `out`
    //! and answers how many, 0 at the end: read() without a copy of its own. Throws as read().
    std::size_t read_into(std::string& out);

  private:
    void unpack();
    //! Makes current_ a piece with bytes left; false at the end. Throws as read().
    bool next_piece();

    EntryStream stream_;  // used by the unpacking thread only
    const std::size_t pieces_ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::deque<std::string> ready_;  // unpacked pieces in order; an empty one is the end
    std::vector<std::string> spare_;
    std::exception_ptr failure_;  // after the pieces in ready_
    bool stop_ = false;
    // The reader's own:
    std::string current_;
    std::size_t offset_ = 0;
    bool ended_ = false;
    std::thread thread_;  // last: starts when everything else is there
};

}  // namespace vexa::zip
