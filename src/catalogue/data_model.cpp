/*
 * Carries out the operations that concern a model together with its sources, links and measures,
 * by combining the row functions of data_model_store, measure_store and md_query. An import looks
 * the model up by key, then either stores it as new or compares it with its exported form and lets
 * import_action choose between nothing, a conflict, a replace and a merge. In each writing branch
 * the measure rows are built before the transaction opens, check_measures runs first inside it,
 * and sources, links and measures follow under a known model id. Helpers that take a connection
 * open no transaction themselves, so their writes stand or fall with the caller's.
 */
#include "catalogue/data_model.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "catalogue/data_model_store.hpp"
#include "catalogue/md_query.hpp"
#include "catalogue/measure_expression.hpp"
#include "catalogue/measure_store.hpp"
#include "catalogue/query_store.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::data_model {

using models::ConflictDecision;
using models::ConflictLocation;
using models::DataModelContent;
using models::DataModelExport;
using models::DataModelLink;
using models::import_action;
using models::ImportAction;
using models::ImportConflict;
using models::MDSourceType;
using models::MeasureExport;

namespace {

using Json = nlohmann::ordered_json;

//! The entries of `incoming` that equal none of `stored`, each once, in incoming order.
template <class T>
std::vector<T> missing_from(const std::vector<T>& incoming, const std::vector<T>& stored) {
    std::vector<T> missing;
    for (const T& entry : incoming) {
        // Whole entries are compared, not only their keys. With incoming A, B, B, C and stored A,
        // the first test drops A, the second drops the repeated B, and the result is B, C.
        if (std::find(stored.begin(), stored.end(), entry) != stored.end()) continue;
        if (std::find(missing.begin(), missing.end(), entry) != missing.end()) continue;
        missing.push_back(entry);
    }
    return missing;
}

std::optional<std::int64_t> query_id_of(sqlite::SqliteConnection& connection,
                                        const std::string& query_key) {
    // Looked up on the caller's connection, so it belongs to the same transaction as the rows
    // being written. A key without a match gives no id, and the source or link is then stored with
    // a NULL query.
    return query_store::table().get_item_id({.key = query_key}, connection);
}

void fill_content(sqlite::SqliteConnection& connection, std::int64_t model_id,
                  const std::vector<DataModelContent>& content) {
    for (const DataModelContent& entry : content) {
        catalogue::data_model_store::insert_content(
            connection, model_id, query_id_of(connection, entry.query_key), entry.is_olap_visible);
    }
}

void fill_links(sqlite::SqliteConnection& connection, std::int64_t model_id,
                const std::vector<DataModelLink>& links) {
    for (const DataModelLink& link : links) {
        const std::optional<std::int64_t> left = query_id_of(connection, link.left_source);
        const std::optional<std::int64_t> right = query_id_of(connection, link.right_source);
        (void)catalogue::data_model_store::add_link(connection, model_id, left, link.left_field,
                                                    right, link.right_field);
    }
}

//! The rows of incoming measures, their sources computed; model_id is set when they are
//! written. Throws what calculate_sources throws, before anything is written.
std::vector<Json> measure_rows(const std::vector<MeasureExport>& measures) {
    // Callers run this before opening their transaction, so an expression that does not parse ends
    // the import with no lock held and no row written.
    std::vector<Json> rows;
    for (const MeasureExport& measure : measures) {
        rows.push_back({{"model_id", nullptr},
                        {"measure_key", measure.measure_key},
                        {"name", measure.name},
                        {"expression", measure.expression},
                        {"description", measure.description ? Json(*measure.description) : Json()},
                        {"sources", measure::calculate_sources(measure.expression)}});
    }
    return rows;
}

[[noreturn]] void measure_exists(const Json& row, const std::string& holder_key) {
    // The message names the refused measure, while the info carries the key of the one already
    // holding the key or name; for a clash of keys the two belong to the same key.
    throw util::KnownError("Measure " + row.at("name").get<std::string>() + " already exists",
                           Json{{"measure_key", holder_key}});
}

//! Refuses measures whose key or name a stored measure (but those of `replaced_model`, which
//! go first) or an earlier one of `rows` holds: the table's UNIQUE columns would refuse them
//! halfway through the model's rows.
void check_measures(sqlite::SqliteConnection& connection, const std::vector<Json>& rows,
                    std::optional<std::int64_t> replaced_model) {
    // Keys and names seen so far in this list. The stored measures cannot reveal a clash between
    // two incoming ones, since none of the rows is written until the whole list has passed.
    std::set<std::string> keys;
    std::set<std::string> names;
    for (const Json& row : rows) {
        const std::string key = row.at("measure_key").get<std::string>();
        const std::string name = row.at("name").get<std::string>();
        if (keys.contains(key)) measure_exists(row, key);
        if (names.contains(name)) {
            // The search always finds a row: a name enters the set only after its row has passed,
            // so the first match is that earlier row and not the current one. If m1 and m2 are
            // both named Total, m2 is refused with m1 as the holder.
            const auto earlier = std::find_if(rows.begin(), rows.end(), [&](const Json& other) {
                return other.at("name") == name;
            });
            measure_exists(row, earlier->at("measure_key").get<std::string>());
        }
        if (auto holder = measure_store::holder_of(connection, key, name, replaced_model)) {
            measure_exists(row, *holder);
        }
        keys.insert(key);
        names.insert(name);
    }
}

void add_measures(sqlite::SqliteConnection& connection, std::int64_t model_id,
                  std::vector<Json> rows) {
    // The rows are taken by value because the model id is filled in here; for a new model it
    // exists only once add_model has run inside the transaction.
    for (Json& row : rows) {
        row["model_id"] = model_id;
        (void)measure_store::add(connection, row);
    }
}

}  // namespace

std::optional<std::int64_t> get_model_id(const std::optional<std::string>& name,
                                         const std::optional<std::string>& key) {
    return catalogue::data_model_store::get_id(name, key);
}

void wipe(sqlite::SqliteConnection& connection) {
    catalogue::data_model_store::wipe(connection);
    // Measures belong to their model: left behind, they would join the next model 1.
    measure_store::wipe(connection);
}

void clear_content(sqlite::SqliteConnection& connection, std::int64_t model_id) {
    // Opens no transaction, so that remove and the replace branch can make it part of theirs.
    catalogue::data_model_store::delete_content(connection, model_id);
    measure_store::delete_for_model(connection, model_id);
}

void clear_content(std::int64_t model_id) {
    state_db()->transaction(
        [&](sqlite::SqliteConnection& connection) { clear_content(connection, model_id); });
}

void remove(std::int64_t model_id) {
    state_db()->transaction([&](sqlite::SqliteConnection& connection) {
        // The model's row, its contents and the references from saved MDX queries go in one
        // transaction. If a later step throws, the row comes back too, and no half-removed model
        // remains.
        catalogue::data_model_store::delete_model(connection, model_id);
        clear_content(connection, model_id);
        catalogue::md_query::detach_source(connection, MDSourceType::model, model_id);
    });
}

std::optional<DataModelExport> get_export(const std::string& model_key) {
    // All the reads share one connection. The row is fetched first because the contents are stored
    // by model id, not by key.
    return state_db()->connection(
        [&](sqlite::SqliteConnection& connection) -> std::optional<DataModelExport> {
            const std::optional<sqlite::Row> row =
                catalogue::data_model_store::table().get_item_raw_record({.key = model_key},
                                                                         connection);
            if (!row) return std::nullopt;
            const std::int64_t model_id = row->at("model_id").get<std::int64_t>();
            // Assembled as JSON and converted in one go, so the field names here must match those
            // that from_json expects for DataModelExport.
            Json record = {
                {"name", row->at("name")},
                {"model_key", row->at("model_key")},
                {"content",
                 util::to_json(catalogue::data_model_store::export_content(connection, model_id))},
                {"links",
                 util::to_json(catalogue::data_model_store::export_links(connection, model_id))},
                {"measures", util::to_json(measure_store::exports_for_model(connection, model_id))},
                {"is_olap_visible", row->at("is_olap_visible")}};
            return util::from_json<DataModelExport>(record);
        });
}

std::optional<ImportConflict> import_item(const DataModelExport& new_item,
                                          std::optional<ConflictDecision> decision) {
    const std::vector<MeasureExport> no_measures;
    const std::vector<MeasureExport>& measures =
        new_item.measures ? *new_item.measures : no_measures;
    // Only the key decides whether the model is new; an equal name under another key does not
    // count as a match.
    const std::optional<std::int64_t> stored_id = get_model_id(std::nullopt, new_item.model_key);
    if (!stored_id) {
        const std::vector<Json> rows = measure_rows(measures);
        state_db()->transaction([&](sqlite::SqliteConnection& connection) {
            check_measures(connection, rows, std::nullopt);
            const std::int64_t model_id = catalogue::data_model_store::add_model(
                connection, new_item.name, new_item.model_key, new_item.is_olap_visible);
            fill_content(connection, model_id, new_item.content);
            fill_links(connection, model_id, new_item.links);
            add_measures(connection, model_id, rows);
        });
        return std::nullopt;
    }

    const std::optional<DataModelExport> existing = get_export(new_item.model_key);
    if (!existing) return std::nullopt;  // removed in the meantime
    ImportConflict conflict{.key = new_item.model_key, .location = ConflictLocation::model};
    const bool name_eq = existing->name == new_item.name;
    // The lists are compared in order, so sources A, B against B, A count as a difference.
    // Measures have no part in this: a document that differs only in its measures is seen as
    // equal.
    const bool content_eq =
        existing->content == new_item.content && existing->links == new_item.links;
    switch (import_action(conflict, name_eq, content_eq, decision)) {
        case ImportAction::none:
            return std::nullopt;
        case ImportAction::conflict:
            return conflict;
        case ImportAction::replace: {
            const std::vector<Json> rows = measure_rows(measures);
            state_db()->transaction([&](sqlite::SqliteConnection& connection) {
                // The model's own measures are exempt from the check because clear_content deletes
                // them below. Without the exemption, replacing a model by a document with the same
                // measure keys would be refused.
                check_measures(connection, rows, *stored_id);
                catalogue::data_model_store::set_name(connection, *stored_id, new_item.name);
                // Must come before the fills, which write under the same model id; run afterwards
                // it would delete the new rows as well. Keeping the id also keeps the saved MDX
                // queries attached to the model.
                clear_content(connection, *stored_id);
                fill_content(connection, *stored_id, new_item.content);
                fill_links(connection, *stored_id, new_item.links);
                add_measures(connection, *stored_id, rows);
            });
            return std::nullopt;
        }
        case ImportAction::merge: {
            // Measures equal to a stored one drop out here and so never reach the check. One with
            // a stored key but a changed expression stays in the list and is refused as already
            // existing, because a merge exempts no model.
            const std::vector<Json> rows =
                measure_rows(missing_from(measures, existing->measures.value_or(no_measures)));
            state_db()->transaction([&](sqlite::SqliteConnection& connection) {
                check_measures(connection, rows, std::nullopt);
                fill_content(connection, *stored_id,
                             missing_from(new_item.content, existing->content));
                fill_links(connection, *stored_id, missing_from(new_item.links, existing->links));
                add_measures(connection, *stored_id, rows);
            });
            return std::nullopt;
        }
    }
    // Every case above returns; this line only gives the function a result for a value outside the
    // enumeration.
    return conflict;
}

}  // namespace vexa::catalogue::data_model
