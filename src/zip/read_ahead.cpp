/*
 * Unpacks an entry on a background thread into a bounded queue that the reader empties. The mutex
 * is held only to exchange pieces, not while inflating or copying out, and used-up pieces go back
 * to the unpacking thread for their memory. An empty piece marks the end; a failure is kept beside
 * the queue.
 */
#include "zip/read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace vexa::zip {

namespace {

constexpr std::size_t k_piece = 64 << 10;

}  // namespace

// At least one piece is allowed, since with zero the thread would wait for room until it is
// stopped.
ReadAhead::ReadAhead(EntryStream stream, std::size_t pieces_ahead)
    : stream_(std::move(stream)),
      pieces_ahead_(std::max<std::size_t>(pieces_ahead, 1)),
      thread_([this] { unpack(); }) {}

ReadAhead::~ReadAhead() {
    {
        const std::scoped_lock lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::unpack() {
    while (true) {
        std::string piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || ready_.size() < pieces_ahead_; });
            if (stop_) return;
            if (!spare_.empty()) {
                piece = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        // A recycled piece may have been cut short, so it is stretched to full size before the
        // read and then cut to what came.
        piece.resize(k_piece);
        std::exception_ptr failure;
        try {
            piece.resize(stream_.read(piece.data(), piece.size()));
        } catch (...) {
            failure = std::current_exception();
        }
        // Worked out before the move below, which gives `piece` away.
        const bool last = failure || piece.empty();
        {
            const std::scoped_lock lock(mutex_);
            if (failure) {
                failure_ = failure;
            } else {
                ready_.push_back(std::move(piece));
            }
        }
        changed_.notify_all();
        if (last) return;
    }
}

std::size_t ReadAhead::read(char* buffer, std::size_t size) {
    if (size == 0 || !next_piece()) return 0;
    // May give less than asked: reads of 50000 from a piece of 65536 bytes give 50000, then 15536.
    const std::size_t n = std::min(size, current_.size() - offset_);
    std::memcpy(buffer, current_.data() + offset_, n);
    offset_ += n;
    return n;
}

std::size_t ReadAhead::read_into(std::string& out) {
    if (!next_piece()) return 0;
    const std::size_t n = current_.size() - offset_;
    out.append(current_, offset_, n);
    offset_ += n;
    return n;
}

bool ReadAhead::next_piece() {
    while (offset_ == current_.size()) {
        // Nothing follows the end piece, so another wait would not return.
        if (ended_) return false;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || failure_; });
        // Pieces unpacked before the failure are used up first; failure_ stays set, so later calls
        // throw again.
        if (ready_.empty()) std::rethrow_exception(failure_);
        if (current_.capacity() != 0) spare_.push_back(std::move(current_));
        current_ = std::move(ready_.front());
        ready_.pop_front();
        offset_ = 0;
        if (current_.empty()) ended_ = true;
        lock.unlock();
        changed_.notify_all();
    }
    return true;
}

}  // namespace vexa::zip
