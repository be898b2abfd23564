#pragma once
// Cancellation of long work done for one caller: a request whose client has gone away, or a
// service that is stopping. Whoever runs work for a caller on a thread installs the caller's
// std::stop_token there with a CancelScope (the HTTP server does so around every handler and
// chunk source, see http::Request::stop_token); long loops deep inside call throw_if_cancelled()
// at points where stopping leaves nothing half done, without the token being passed down to them.
// Work that runs outside any scope is never cancelled. Work handed to another thread takes
// current_stop_token() along and installs it there.
//
// Thread safety: the installed token is the calling thread's own; tokens themselves are
// thread-safe.

#include <source_location>
#include <stop_token>

#include "util/error.hpp"

namespace vexa::util {

//! Thrown by throw_if_cancelled(). An HttpError, so that the web layer answers it without logging
//! it: 503 {"detail": "The request was cancelled"} (only a client that is still there, during a
//! stop of the service, ever reads it).
class Cancelled : public HttpError {
  public:
    explicit Cancelled(std::source_location where = std::source_location::current());
};

//! Installs `token` as the calling thread's cancellation for its lifetime; the token in force
//! before comes back when it ends. Scopes nest in stack order.
class CancelScope {
  public:
    explicit CancelScope(std::stop_token token);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    std::stop_token previous_;
};

//! The calling thread's token; one that can never be stopped outside any scope.
[[nodiscard]] std::stop_token current_stop_token();
//! Whether the calling thread's work has been cancelled.
[[nodiscard]] bool cancel_requested();
//! Throws Cancelled when the calling thread's work has been cancelled.
void throw_if_cancelled(std::source_location where = std::source_location::current());

}  // namespace vexa::util
