#include "sqlengines/duck_source.hpp"

#include <string>

#include "data/duck_stream.hpp"

namespace vexa::sqlengines {

std::unique_ptr<data::BatchStream> DuckSource::stream_run(duck::Connection& connection,
                                                          std::string_view sql,
                                                          std::size_t batch_size) const {
    // The setting belongs to this connection alone; other connections to the same database
    // keep theirs.
    if (read_ahead_ > 0) {
        connection.execute("SET streaming_buffer_size = '" + std::to_string(read_ahead_) + "B'");
    }
    return std::make_unique<data::DuckStream>(connection.stream(sql), batch_size);
}

}  // namespace vexa::sqlengines
