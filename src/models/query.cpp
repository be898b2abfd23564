// The cached column list of a saved query.
#include "models/query.hpp"

#include "models/query_store.hpp"
#include "vexa_config.hpp"

namespace vexa::models::query {

std::vector<std::pair<std::string, std::string>> get_fields(std::optional<std::int64_t> query_id) {
    if (!query_id) return {};
    std::vector<std::pair<std::string, std::string>> fields = query_store::get_fields(*query_id);
    if (!fields.empty()) return fields;
    // Reading the result records its columns; the rows themselves are not needed.
    (void)execute_query(*query_id, settings()->meta_query_size).plain_data();
    return query_store::get_fields(*query_id);
}

}  // namespace vexa::models::query
