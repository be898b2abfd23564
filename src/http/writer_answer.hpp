#pragma once
// A result writer (data/result_writer.hpp) as a chunked HTTP answer: the one road by which a
// result reaches a client piece by piece, whatever its format.

#include <memory>

#include "http/response.hpp"

namespace vexa::data {
class ResultWriter;
}

namespace vexa::http {

//! A streamed answer of the writer's bytes with its content type, pulled k_chunk_size at a time
//! on the worker threads. The writer is owned by the answer and goes as soon as the answer ends
//! or fails. When the writer throws, the bytes it made before are sent first and the next call
//! throws, so that the server ends the answer without its last chunk and the client knows it
//! was cut. Requires a writer that streams (ResultWriter::streams); throws std::invalid_argument
//! otherwise.
[[nodiscard]] Response writer_answer(std::unique_ptr<data::ResultWriter> writer, int status = 200);

}  // namespace vexa::http
