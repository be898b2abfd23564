#include "data/json_file.hpp"

#include <algorithm>
#include <cstddef>

#include "data/rows.hpp"
#include "util/json_writer.hpp"
#include "util/output_file.hpp"

namespace vexa::data {

namespace {

// Bytes gathered before they go to the file, and the rows written between two looks at them.
constexpr std::size_t k_flush_bytes = std::size_t{1} << 20;
constexpr std::size_t k_rows_per_piece = 1024;

}  // namespace

void write_json_file(BatchStream& stream, const std::filesystem::path& path) {
    util::OutputFile file(path);
    util::JsonWriter out(k_flush_bytes + 64 * 1024);
    out.begin_array();
    try {
        while (std::optional<Batch> batch = stream.next()) {
            const RowPlan plan(*batch, stream.flavour(), Road::records);
            for (std::size_t begin = 0; begin < batch->num_rows(); begin += k_rows_per_piece) {
                plan.write_json_records(out, begin,
                                        std::min(begin + k_rows_per_piece, batch->num_rows()));
                if (out.view().size() >= k_flush_bytes) {
                    file.write(out.view());
                    out.clear();
                }
            }
        }
    } catch (...) {
        // What was made before the failure stays in the file; the failure is the one to report.
        try {
            file.write(out.view());
            file.close();
        } catch (...) {
        }
        throw;
    }
    out.end_array();
    file.write(out.view());
    file.close();
}

}  // namespace vexa::data
