// The cached column list of a saved query.
#include "catalogue/query.hpp"

#include "core/recorded_fields.hpp"
#include "vexa_config.hpp"

namespace vexa::catalogue::query {

std::vector<std::pair<std::string, std::string>> get_fields(std::optional<std::int64_t> query_id) {
    if (!query_id) return {};
    std::vector<std::pair<std::string, std::string>> fields = core::recorded_fields::get(*query_id);
    if (!fields.empty()) return fields;
    // Reading the result records its columns; the rows themselves are not needed.
    (void)execute_query(*query_id, settings()->meta_query_size).plain_data();
    return core::recorded_fields::get(*query_id);
}

}  // namespace vexa::catalogue::query
