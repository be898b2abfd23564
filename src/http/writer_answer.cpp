#include "http/writer_answer.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "data/result_writer.hpp"

namespace vexa::http {

Response writer_answer(std::unique_ptr<data::ResultWriter> writer, int status) {
    if (!writer || !writer->streams()) {
        throw std::invalid_argument("an answer needs a writer that hands out its bytes");
    }
    std::string content_type(writer->content_type());
    std::shared_ptr<data::ResultWriter> owned = std::move(writer);
    // gather_chunks hands out the bytes made before a failure and throws it with the next call.
    ChunkSource chunks =
        gather_chunks([owned](std::string& out) { return owned->next(out, k_chunk_size); }, 1);
    return Response::streamed(std::move(chunks), std::move(content_type), status);
}

}  // namespace vexa::http
