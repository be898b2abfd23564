#include "data/json_file.hpp"

#include <string>
#include <string_view>

#include "data/row_pieces.hpp"
#include "data/rows.hpp"
#include "util/json_writer.hpp"
#include "util/output_file.hpp"

namespace vexa::data {

void write_json_file(BatchStream& stream, const std::filesystem::path& path) {
    util::OutputFile file(path);
    file.write("[");
    // A failure leaves the rows before it in the file.
    RowPieces pieces(
        stream, Road::records,
        [](const RowPlan& plan, std::size_t begin, std::size_t end, std::string& text) {
            // Each helper keeps its writer, so that its buffer is made once.
            thread_local util::JsonWriter writer;
            writer.reset();
            plan.write_json_records(writer, begin, end);
            text.append(writer.view());
        },
        RowPieces::default_helpers());
    std::string_view text;
    bool wrote_row = false;
    while (pieces.next(text)) {
        if (text.empty()) continue;
        if (wrote_row) file.write(",");
        file.write(text);
        wrote_row = true;
    }
    file.write("]");
    file.close();
}

}  // namespace vexa::data
