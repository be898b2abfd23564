#pragma once
// One HTTP answer: a status, header fields and either a whole body or a pull-based chunk source
// that the server drains into a chunked answer. Answers are never compressed. A Response is a plain
// value that moves from the handler to the server; its chunk source is called from worker threads,
// one call at a time, and destroyed (releasing what it holds) as soon as the answer ends or fails.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace vexa::http {

//! The size of chunk that sources of bulk data aim at.
inline constexpr std::size_t k_chunk_size = 64 * 1024;

//! Produces the next piece of a streamed answer: appends bytes to `out` and returns true while more
//! may follow, false once the answer is complete (the last bytes may come with false). The server
//! hands `out` over empty and sends whatever one call appended at once (as chunks of at most
//! k_chunk_size bytes), so a source decides itself when bytes leave: a progress report yields each
//! line as it is ready, a data writer pieces of about k_chunk_size or more (see gather_chunks). A
//! source that throws ends the answer: the server closes the connection without the terminating
//! chunk, which tells the client that the answer was cut. When the client goes away the source is
//! not called again.
using ChunkSource = std::function<bool(std::string& out)>;

struct Response {
    int status = 200;
    //! Fields set by handlers and layers. Content-Length, Transfer-Encoding and Connection are the
    //! server's: it replaces whatever stands here.
    Headers headers;
    //! The whole body; unused when `stream` is set.
    std::string body;
    //! When set, the answer is streamed from this source.
    ChunkSource stream;

    //! A JSON answer (Content-Type application/json) with `text`, already serialised.
    [[nodiscard]] static Response json(std::string text, int status = 200);
    //! A plain text answer (Content-Type text/plain; charset=utf-8).
    [[nodiscard]] static Response text(std::string text, int status = 200);
    //! An XML answer (Content-Type text/xml; charset=utf-8).
    [[nodiscard]] static Response xml(std::string text, int status = 200);
    //! A streamed answer of the given Content-Type.
    [[nodiscard]] static Response streamed(ChunkSource source, std::string content_type,
                                           int status = 200);
};

//! A JSON answer of a document, written compactly with non-ASCII characters as they are, as the
//! API's standard JSON answers have always been written; bytes of a text that are not UTF-8 are
//! written as U+FFFD.
[[nodiscard]] Response json_response(const nlohmann::ordered_json& value, int status = 200);

//! Wraps a source that yields small pieces so that each call of the result appends at least
//! `size` bytes (the last call may append fewer). When `source` throws after some bytes were
//! gathered, those bytes are handed out first and the error is thrown by the next call, so
//! nothing produced before a failure is lost.
[[nodiscard]] ChunkSource gather_chunks(ChunkSource source, std::size_t size = k_chunk_size);

}  // namespace vexa::http
