/*
 * Keeps one stop token for each thread, which scopes exchange and put back, so that code deep in a
 * call can ask about it without a parameter.
 */
#include "util/cancel.hpp"

#include <utility>

namespace vexa::util {

namespace {

thread_local std::stop_token t_token;

}  // namespace

Cancelled::Cancelled(std::source_location where)
    : HttpError(503, "The request was cancelled", where) {}

CancelScope::CancelScope(std::stop_token token)
    : previous_(std::exchange(t_token, std::move(token))) {}

// Has to run on the thread that opened the scope, since it writes the running thread's token.
CancelScope::~CancelScope() { t_token = std::move(previous_); }

std::stop_token current_stop_token() { return t_token; }

bool cancel_requested() { return t_token.stop_requested(); }

void throw_if_cancelled(std::source_location where) {
    if (t_token.stop_requested()) throw Cancelled(where);
}

}  // namespace vexa::util
