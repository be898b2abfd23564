/*
 * Sets up the shared JSON array writer with the records road and RowPlan's record formatter, and
 * drains it into a file on request.
 */
#include "data/json_file.hpp"

#include <utility>

#include "data/text_writer.hpp"

namespace vexa::data {

std::unique_ptr<ResultWriter> make_json_writer(BatchStream& stream, WriterHooks hooks) {
    return make_json_array_writer(stream, Road::records, &RowPlan::write_json_records,
                                  std::move(hooks));
}

void write_json_file(BatchStream& stream, const std::filesystem::path& path) {
    (void)make_json_writer(stream)->write_file(path);
}

}  // namespace vexa::data
