// The driver of a comparison: the sources turned into connection objects, the tables chosen,
// the three comparisons run in order, and the loads released.

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/compare.hpp"
#include "catalogue/connection_settings.hpp"
#include "catalogue/connection_store.hpp"
#include "catalogue/user_var.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::catalogue::compare {

using core::Rows;

using core::Connection;

namespace {

using Json = nlohmann::ordered_json;

// The keys of the loads of FileLinks. A key is lent to one side of one comparison and comes
// back once its load is dropped, so the file engines, which keep a little state per key they
// have met, meet a bounded set of them; a key taken again after its refresh gets a new
// in-memory database, as any refreshed key does.
class LoadKeys {
  public:
    static LoadKeys& global() {
        static LoadKeys keys;
        return keys;
    }
    std::string take() {
        std::scoped_lock lock(mutex_);
        std::size_t number = next_;
        if (free_.empty()) {
            ++next_;
        } else {
            number = free_.back();
            free_.pop_back();
        }
        return "compare-load-" + std::to_string(number);
    }
    void give_back(const std::string& key) {
        std::scoped_lock lock(mutex_);
        free_.push_back(std::stoul(key.substr(key.rfind('-') + 1)));
    }

  private:
    std::mutex mutex_;
    std::vector<std::size_t> free_;  // guarded by mutex_
    std::size_t next_ = 0;           // guarded by mutex_
};

// A FileLink's load, made under a key of its own, is dropped when the comparison ends, also
// after a failure: otherwise every failed comparison would leave its load behind. A key whose
// load could not be dropped is not lent again.
class OwnLoad {
  public:
    OwnLoad() = default;
    OwnLoad(const OwnLoad&) = delete;
    OwnLoad& operator=(const OwnLoad&) = delete;
    ~OwnLoad() {
        if (!key_) return;
        try {
            if (connection_) connection_->refresh();
            LoadKeys::global().give_back(*key_);
        } catch (const std::exception& e) {
            error_log(std::string("Could not release the load of a comparison: ") + e.what());
        }
    }
    //! A key for the source, when it is a FileLink.
    std::optional<std::string> key_for(const models::CompareSource& source) {
        if (std::holds_alternative<models::FileLink>(source)) key_ = LoadKeys::global().take();
        return key_;
    }
    void hold(std::shared_ptr<Connection> connection) {
        if (key_) connection_ = std::move(connection);
    }

  private:
    std::optional<std::string> key_;
    std::shared_ptr<Connection> connection_;
};

// The table a source compares: a DataLink's own name, else the first one listed.
std::string table_of(const models::CompareSource& source, const std::vector<data::Value>& tables) {
    if (const auto* link = std::get_if<models::DataLink>(&source)) return link->table_name;
    if (const auto* name = tables.front().get_if<std::string>()) return *name;
    return catalogue::user_var::value_text(tables.front());
}

std::string full_table_query(const Connection& connection, std::string_view table) {
    return "SELECT * FROM " + sql::quote_identifier(connection.dialect(), table);
}

std::string columns_query(const Connection& connection, std::string_view table,
                          const std::vector<std::string>& columns) {
    const sql::Dialect dialect = connection.dialect();
    std::string out = "SELECT ";
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) out += ", ";
        out += sql::quote_identifier(dialect, columns[k]);
    }
    out += " FROM ";
    out += sql::quote_identifier(dialect, table);
    return out;
}

// The preview of one source into its meta and data lists.
void fill_preview(Connection& connection, const std::string& query, std::int64_t size, int side,
                  std::vector<models::QueryField>& meta, std::vector<Json>& data) {
    core::Reporter report = connection.execute_query(query, size);
    if (!report.error.empty()) {
        throw util::HttpError(
            404, "Error loading source " + std::to_string(side) + " data: " + report.error);
    }
    for (const models::QueryField& field : report.get_meta()) meta.push_back(field);
    std::optional<Rows> rows = report.plain_data();
    if (!rows) return;
    data.reserve(rows->size());
    util::JsonWriter writer;
    for (const std::vector<data::Value>& row : *rows) {
        writer.reset();
        writer.begin_array();
        for (const data::Value& value : row) data::write_json(writer, value);
        writer.end_array();
        data.push_back(Json::parse(writer.view()));
    }
}

bool is_workbook(const Connection& connection) { return connection.reads_formulas(); }

}  // namespace

std::optional<util::JsonObject> get_settings(const std::optional<std::string>& setting_key) {
    if (!setting_key || setting_key->empty()) return std::nullopt;
    const std::optional<std::string> params = connection_settings::get_params(*setting_key);
    if (!params) return std::nullopt;
    const Json parsed = Json::parse(*params);
    if (!parsed.is_object()) throw util::ValueError("The setting's parameters are no mapping");
    return util::from_json<util::JsonObject>(parsed);
}

std::shared_ptr<Connection> load_source(const models::CompareSource& source,
                                        const std::optional<std::string>& load_key) {
    if (const auto* link = std::get_if<models::DataLink>(&source)) {
        return log_params(
            "load_source",
            [&] {
                debug_log("loading datalink " + link->connection_key);
                std::shared_ptr<Connection> stored =
                    connection_store::load_instance({.key = link->connection_key});
                if (!stored) {
                    info_log("Connection not found for " + link->connection_key);
                    throw util::KnownError("Connection not found",
                                           Json{{"key", link->connection_key}}, 404);
                }
                return stored;
            },
            *link);
    }
    const auto& file = std::get<models::FileLink>(source);
    return log_params(
        "load_source",
        [&] {
            std::optional<util::JsonObject> options = get_settings(file.setting_key);
            if (file.sheet_name) {
                if (!options) options.emplace();
                options->insert_or_assign("sheet_name", *file.sheet_name);
            }
            std::shared_ptr<Connection> made =
                connection_store::create_file_connection(file.path, options, load_key);
            // The only way to no object past the existence check: no engine reads the file.
            if (!made) {
                throw util::KnownError("Unknown extension: " +
                                       connection_store::file_extension(file.path));
            }
            debug_log("created connection with params");
            debug_log(connection_store::get_connection_info(*made));
            return made;
        },
        file);
}

models::CompareResult& compare_data(const models::CompareSource& id1,
                                    const models::CompareSource& id2,
                                    const models::CompareOptions& options,
                                    models::CompareResult& res) {
    const auto body = [&] {
        // The loads of FileLinks are this comparison's own, one per side.
        OwnLoad own1;
        OwnLoad own2;
        const std::shared_ptr<Connection> conn1 = load_source(id1, own1.key_for(id1));
        own1.hold(conn1);
        const std::shared_ptr<Connection> conn2 = load_source(id2, own2.key_for(id2));
        own2.hold(conn2);

        const std::vector<data::Value> tables1 = conn1->get_tables(false);
        const std::vector<data::Value> tables2 = conn2->get_tables(false);
        if (tables1.empty())
            throw util::HttpError(404, "No data found in " + models::source_text(id1));
        if (tables2.empty())
            throw util::HttpError(404, "No data found in " + models::source_text(id2));
        const std::string table1 = table_of(id1, tables1);
        const std::string table2 = table_of(id2, tables2);

        std::vector<std::string> common;
        for (models::CompareResultItem& item :
             compare_columns(*conn1, *conn2, full_table_query(*conn1, table1),
                             full_table_query(*conn2, table2), common))
            res.items.push_back(std::move(item));
        const std::int64_t result_left =
            options.result_limit - static_cast<std::int64_t>(res.items.size());

        if (options.include_preview) {
            fill_preview(*conn1, full_table_query(*conn1, table1), options.preview_size, 1,
                         res.meta1, res.data1);
            fill_preview(*conn2, full_table_query(*conn2, table2), options.preview_size, 2,
                         res.meta2, res.data2);
        }
        if (!common.empty()) {
            for (models::CompareResultItem& item :
                 compare_rows(*conn1, *conn2, columns_query(*conn1, table1, common),
                              columns_query(*conn2, table2, common), result_left, options))
                res.items.push_back(std::move(item));
        }
        if (is_workbook(*conn1) && is_workbook(*conn2)) {
            for (models::CompareResultItem& item :
                 compare_xls(*conn1, *conn2, table1, table2, options))
                res.items.push_back(std::move(item));
        }
        // A stored connection drops its cached load, as a refresh of it does; the loads of
        // files go with their guards.
        if (!std::holds_alternative<models::FileLink>(id1)) conn1->refresh();
        if (!std::holds_alternative<models::FileLink>(id2)) conn2->refresh();
    };
    // As a fully logged call: the call, its arguments, its exit, then the result.
    std::visit([&](const auto& link1,
                   const auto& link2) { log_params("compare_data", body, link1, link2, options); },
               id1, id2);
    debug_log(res);
    return res;
}

}  // namespace vexa::catalogue::compare
