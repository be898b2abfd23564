/*
 * Builds answers of a few fixed content types, either with a whole body or around a chunk source,
 * and can regroup a source's small pieces into larger ones. The regrouping keeps its source and a
 * held-back error between calls.
 */
#include "http/response.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "util/json_writer.hpp"

namespace vexa::http {
namespace {

Response with_body(std::string body, std::string content_type, int status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

}  // namespace

Response Response::json(std::string text, int status) {
    return with_body(std::move(text), "application/json", status);
}

Response Response::text(std::string text, int status) {
    return with_body(std::move(text), "text/plain; charset=utf-8", status);
}

Response Response::xml(std::string text, int status) {
    return with_body(std::move(text), "text/xml; charset=utf-8", status);
}

Response Response::streamed(ChunkSource source, std::string content_type, int status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(content_type));
    response.stream = std::move(source);
    return response;
}

Response json_response(const nlohmann::ordered_json& value, int status) {
    return Response::json(util::dumps_compact(value), status);
}

ChunkSource gather_chunks(ChunkSource source, std::size_t size) {
    struct State {
        ChunkSource source;
        std::exception_ptr pending_error;
    };
    // A std::function may be copied; behind a shared pointer, the copies go on with one source and
    // one held-back error.
    auto state = std::make_shared<State>(State{std::move(source), nullptr});
    return [state, size](std::string& out) {
        if (state->pending_error) std::rethrow_exception(std::exchange(state->pending_error, {}));
        const auto start = out.size();
        try {
            // Only bytes added by this call count: with size 10 and pieces of 4, it stops at 12.
            while (out.size() - start < size) {
                if (!state->source(out)) return false;
            }
        } catch (...) {
            // With nothing gathered there is nothing to save, so the error leaves at once;
            // otherwise the result true makes the caller come back for it.
            if (out.size() == start) throw;
            state->pending_error = std::current_exception();
        }
        return true;
    };
}

}  // namespace vexa::http
