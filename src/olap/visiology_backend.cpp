/*
 * Answers queries from a remote dataset: it loads the model's tables, columns and measures over
 * the connection, turns each request into DAX, posts it and converts the returned frames. The
 * loaded lists are shared state that query composition and measure lookup read, so the data
 * methods call update_meta first. A DAX text handed in directly skips that step, since it needs no
 * metadata. All queries go through dax_request, and its callers decide whether frames are joined
 * or just the first is used.
 */
#include "olap/visiology_backend.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "catalogue/connection_store.hpp"
#include "logger_conf.hpp"
#include "olap/dax.hpp"
#include "sqlengines/visiology.hpp"
#include "util/error.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::olap {

namespace {

using Json = nlohmann::ordered_json;
using xmla::MeasureItem;
using xmla::PivotItem;
using xmla::XMLAError;

// A value that is no object takes the end iterator and so fails like an object without a name. The
// place only words the error message.
std::string name_of(const Json& object, const std::string& place) {
    const auto found = object.is_object() ? object.find("name") : object.end();
    if (found == object.end() || !found->is_string())
        throw util::ValueError("The " + place + " of the dataset's model has no name");
    return found->get<std::string>();
}

}  // namespace

// An unknown key gives a 404 fault, while a connection of another kind makes the cast return null
// and throws separately. Once constructed, the backend has a connection, and the other methods use
// it without a check.
VisiologyBackend::VisiologyBackend(std::string model_key) : XMLABackend(std::move(model_key)) {
    std::shared_ptr<core::Connection> loaded =
        catalogue::connection_store::load_instance({.key = this->model_key()});
    if (!loaded) throw XMLAError("Соединение не найдено", "404");
    connection_ = std::dynamic_pointer_cast<sqlengines::EngineConnectionVisiology>(loaded);
    if (!connection_) throw util::ValueError("The connection is no Visiology connection");
}

VisiologyBackend::~VisiologyBackend() = default;

// Everything is collected in local containers and moved into the fields at the end, so a malformed
// model throws before a half-read one can be seen.
void VisiologyBackend::update_meta(bool force) {
    // The member list doubles as the loaded mark, so a model without columns is requested again on
    // each call.
    if (!members.empty() && !force) return;
    // Clearing comes before the request, so a failed forced load does not bring back what was
    // dropped.
    if (force) clear();
    const Json model = connection_->api_call(connection_->dataset_path("/model"), "GET");
    if (!model.is_object()) throw util::ValueError("The dataset's model is no object");
    std::vector<std::string> new_tables;
    std::vector<PivotItem> new_members;
    util::OrderedMap<MeasureItem> new_measures;
    for (const Json& table : json_list(model, "tables", "the dataset's model")) {
        const std::string table_name = name_of(table, "table");
        const std::string place = "the table " + table_name;
        new_tables.push_back(table_name);
        for (const Json& column : json_list(table, "columns", place)) {
            PivotItem member;
            member.table_name = table_name;
            member.name = name_of(column, "column of " + place);
            new_members.push_back(std::move(member));
        }
        for (const Json& measure : json_list(table, "measures", place)) {
            MeasureItem item;
            item.name = name_of(measure, "measure of " + place);
            item.mdx_name = item.name;
            item.table_name = table_name;
            // The expression is optional: if it is absent or not a string, the field stays unset
            // and the measure is still listed.
            const auto expression = measure.find("expression");
            if (expression != measure.end() && expression->is_string())
                item.expression = expression->get<std::string>();
            // The key is a separate copy because the item is moved from in the same call. Measures
            // are keyed by name alone, so a later table's measure replaces an earlier one of the
            // same name.
            std::string key = item.name;
            new_measures.insert_or_assign(std::move(key), std::move(item));
        }
    }
    tables = std::move(new_tables);
    members = std::move(new_members);
    measures = std::move(new_measures);
    debug_log("Found " + std::to_string(tables.size()) + " tables");
    debug_log("Found " + std::to_string(members.size()) + " members");
    debug_log("Found " + std::to_string(measures.size()) + " measures");
}

const MeasureItem& VisiologyBackend::get_true_measure(const mdxparse::Item& item) const {
    return olap::get_true_measure(measures, item);
}

// Reads the measures as they stand and does not load them; the model must be loaded before the
// call.
std::string VisiologyBackend::compose_dax_query(const mdxparse::Query& mdx_query) const {
    return olap::compose_dax_query(mdx_query, measures, connection_->dax_cell_limit());
}

// One query can bring back several frames, or none, and each caller handles the empty case itself.
std::vector<DaxFrame> VisiologyBackend::dax_request(const std::string& dax_query) {
    debug_log(dax_query);
    const Json answer =
        connection_->api_call(connection_->dataset_path("/model/query"), "POST",
                              {{"expression", dax_query}, {"format", "JsonCompact"}});
    return dax_frames(answer);
}

// Moves the first frame out and drops the rest.
DaxFrame VisiologyBackend::first_frame(const std::string& dax_query, std::string_view what) {
    std::vector<DaxFrame> frames = dax_request(dax_query);
    if (frames.empty())
        throw util::ValueError("The platform answered the " + std::string(what) +
                               " without results");
    return std::move(frames.front());
}

// The metadata must be loaded before composing, which looks up measures. All frames are joined
// into one, guided by the query.
std::optional<data::Batch> VisiologyBackend::get_data(const mdxparse::Query& mdx_query) {
    update_meta();
    std::vector<DaxFrame> frames = dax_request(compose_dax_query(mdx_query));
    if (frames.empty())
        throw util::ValueError("The platform answered the data query without results");
    return to_batch(join_frames(std::move(frames), mdx_query));
}

// The filter argument is unused. The values are the first column of the first frame, and an answer
// without frames or columns gives an empty list rather than an empty optional.
std::optional<std::vector<data::Value>> VisiologyBackend::get_values(const mdxparse::Item& item,
                                                                     const mdxparse::MDFilter&) {
    update_meta();
    std::vector<DaxFrame> frames = dax_request(values_dax(item, connection_->dax_cell_limit()));
    std::vector<data::Value> values;
    if (frames.empty() || frames.front().columns.empty()) return values;
    return std::move(frames.front().columns.front().values);
}

// Counts by fetching the values once, then keeps the number under the item's DAX reference, so a
// repeated question sends no query.
std::optional<std::int64_t> VisiologyBackend::get_count(const mdxparse::Item& item) {
    update_meta();
    const std::string reference = item_to_dax(item);
    if (const auto cached = count_cache_.find(reference); cached != count_cache_.end())
        return cached->second;
    // The dereference relies on get_values returning a list even when there is no data.
    const auto count = static_cast<std::int64_t>(get_values(item, {})->size());
    count_cache_.insert_or_assign(reference, count);
    return count;
}

// A drillthrough needs at least one filter and one measure, and both are checked before a query is
// sent. Further measures are ignored.
std::optional<data::Batch> VisiologyBackend::get_table_data(const mdxparse::Query& mdx_query) {
    return log_params(
        "VisiologyBackend.get_table_data",
        [&]() -> std::optional<data::Batch> {
            update_meta();
            if (mdx_query.filters.empty())
                throw XMLAError("No filters defined in Drillthrough", "404");
            if (mdx_query.measures.empty())
                throw util::ValueError("The drillthrough names no measure");
            // The reference points into the loaded measures and stays valid because nothing
            // reloads the model before the query is built.
            const MeasureItem& measure = get_true_measure(mdx_query.measures.front());
            return to_batch(
                first_frame(drillthrough_dax(mdx_query, measure, members), "drillthrough"));
        },
        *this, mdx_query);
}

// Sends the given DAX unchanged and returns the first frame; an answer without frames becomes a
// fault with code 200.
std::optional<data::Batch> VisiologyBackend::exec_dax(const std::string& dax_query) {
    std::vector<DaxFrame> frames = dax_request(dax_query);
    if (frames.empty()) throw XMLAError("Empty result", "200");
    return to_batch(frames.front());
}

std::string log_repr(const VisiologyBackend& backend) {
    return xmla::backend_repr("VisiologyBackend", backend);
}

// The factory builds a new backend per call, and its constructor loads the connection, so a bad
// model key fails there and not at registration.
void register_visiology_backend() {
    xmla::register_xmla_backend(
        {.name = std::string(VisiologyBackend::k_name),
         .class_name = "VisiologyBackend",
         .make = [](const std::string& model_key) -> std::shared_ptr<xmla::XMLABackend> {
             return std::make_shared<VisiologyBackend>(model_key);
         }});
}

}  // namespace vexa::olap
