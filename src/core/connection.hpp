#pragma once
// Connection: the base class of every data-source engine, and the one interface through which
// the service uses a source. Construction checks the engine's options, computes the connection
// key and keeps the credential item it is given, reading nothing from the state database: the
// connection store (core/connection_store.hpp) resolves the stored row, its id and its
// credential item and hands them over; open/close
// manage the source's handle; execute_query runs SQL with a row limit written in the engine's
// dialect and carries failures inside its Reporter; the listings and the typed preview stand
// on the engine's catalogue SQL and raw preview rows. Every operation has a default here, so an
// engine overrides only what differs. The class-level facts of an engine (name, dialect, kind,
// options, ...) live in its EngineClass (core/engine_registry.hpp).
//
// Engine objects are made per request, always inside a std::shared_ptr (make_engine, or
// std::make_shared of the engine type): a query's Reporter shares the object, so that the
// engine outlives the stream it is reading. An object is used by one thread at a time. The
// two process-wide argument defaults are fixed at start-up and only read afterwards.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine_registry.hpp"
#include "core/reporting.hpp"
#include "data/batch_stream.hpp"
#include "data/value.hpp"
#include "database_reader.hpp"
#include "models/common.hpp"
#include "models/connection.hpp"
#include "state_database.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::workbook {
struct FormulaMap;
}  // namespace vexa::workbook

namespace vexa::core {

class CatalogueLink;

// ---- process-wide defaults and seams ----

//! Fixes the default row limit of query runs and the default preview size from the current
//! settings (query_max_rows, preview_size); later edits of the settings change them only at
//! the next start. Start-up calls it when the connection framework loads. Until then the
//! defaults follow the current settings.
void init_connection_defaults();
//! The default row limit of exec and execute_query.
[[nodiscard]] std::int64_t default_query_max_rows();
//! The default size of previews.
[[nodiscard]] std::int64_t default_preview_size();

// ---- previews ----

//! One previewable table of a source: `table` (its name), `file` (the file that holds it) and
//! keys of the engine's own.
using NavItem = util::JsonObject;
//! Rows of values in column order.
using Rows = std::vector<std::vector<data::Value>>;

//! One column of a typed preview.
struct PreviewColumn {
    data::Value name;  //!< the header cell, or the input schema's name
    std::int64_t index = 0;
    //! Non-empty data cells by preview type, in the order the types were first met.
    std::vector<std::pair<models::DType, std::int64_t>> dtypes_detected;
    models::DType dtype = models::DType::null_;
    std::int64_t nulls = 0;
    //! The type came from an input schema (it is then written before `nulls`).
    bool imposed = false;
};

//! A typed preview: the columns in header order and the data rows.
struct PreviewData {
    std::vector<PreviewColumn> schema;
    Rows data;
};

//! Writes {"schema":[{"name","index","dtypes_detected","dtype","nulls"}...],"data":[...]}, the
//! `dtype` of a column without an input schema after its `nulls`.
void write_json(util::JsonWriter& out, const PreviewData& preview);

// ---- the base class ----

class Connection : public data::ResultSource, public std::enable_shared_from_this<Connection> {
  public:
    //! Builds the engine object of `engine` from `params`:
    //!  1. `params` is kept; custom_options none becomes an empty map, marked as given;
    //!  2. the options are checked in place (check_custom_options) and the result kept as the
    //!     connection's own options (original_settings()); the engine's required options must
    //!     then hold a text (check_required_options);
    //!  3. the key is the given non-empty connection_key, else calculate_key();
    //!  4. connection_id(): a stored row's own id; none for a caller's description until the
    //!     connection store sets it (set_connection_id);
    //!  5. auth(): `auth_item` as resolved by the caller (none: no credential).
    //! Nothing is opened and nothing is read. Throws util::TypeError when the params name no
    //! engine, util::KeyError for a required option without a value.
    Connection(std::shared_ptr<const EngineClass> engine, ConnectionSource params,
               AuthItem auth_item = std::nullopt);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- what construction set ----

    [[nodiscard]] const EngineClass& engine_class() const { return *engine_; }
    [[nodiscard]] const std::shared_ptr<const EngineClass>& engine_class_ptr() const {
        return engine_;
    }
    //! The record the object was built from, its options as checked (or merged).
    [[nodiscard]] const ConnectionSource& params() const { return params_; }
    //! The working options: the connection's own, or those merged by the last load_settings().
    [[nodiscard]] util::JsonObject& custom_options();
    [[nodiscard]] const util::JsonObject& custom_options() const;
    //! The connection's own options as construction checked them.
    [[nodiscard]] const util::JsonObject& original_settings() const { return original_settings_; }
    [[nodiscard]] const std::string& key() const { return key_; }
    //! The row id of the stored connection with this key; none when it is not stored.
    [[nodiscard]] std::optional<std::int64_t> connection_id() const { return connection_id_; }
    //! Sets connection_id(): the connection store's business, right after building an object
    //! from a caller's description, whose stored row is found by the key the object computed.
    void set_connection_id(std::optional<std::int64_t> connection_id);
    //! The catalogue as the object reads and writes it while it works (core/catalogue_link.hpp):
    //! the connection store's business, right after building the object; none until then.
    [[nodiscard]] const CatalogueLink* catalogue() const { return catalogue_; }
    void set_catalogue(const CatalogueLink* catalogue);
    [[nodiscard]] const AuthItem& auth() const { return auth_; }
    //! The source's open handle for the reader; none until open() sets it.
    [[nodiscard]] const std::shared_ptr<database_reader::DatabaseConnection>& connection() const {
        return connection_;
    }

    // ---- key, options, handle ----

    //! The SQL dialect of the engine's queries (the generic one when its class names none).
    [[nodiscard]] sql::Dialect dialect() const;

    //! SHA-256, as 64 lower-case hex digits, of the engine name exactly as the params hold it
    //! followed by the text of each key option the options contain, in key_options order:
    //! texts unchanged, integers in decimal, booleans True/False, null None.
    [[nodiscard]] virtual std::string calculate_key() const;
    //! Opens the source's handle (sets connection()); the base does nothing.
    virtual void open();
    //! Releases the handle; the base does nothing. Called by the reader of a result.
    void close() override;
    //! Reloads what the engine has cached of its source; the base does nothing.
    virtual void refresh();
    //! The working option `name` as text: none when it is missing or null, a text as it is,
    //! any other value in its Python str form ("5", "True").
    [[nodiscard]] std::optional<std::string> option_text(std::string_view name) const;
    //! Refuses, before anything is opened, a working option of type file_path whose text names
    //! a private file of the service or holds a NUL (compat's check_path_allowed): throws
    //! util::PathRefused. An engine that opens the files its options name calls it first.
    void check_file_options() const;
    //! `"schema"."name"` with the db_schema option, else `"name"` (quotes doubled inside).
    [[nodiscard]] std::string name_with_schema(std::string_view name) const;

    //! Checks the working options in place against the engine's option form
    //! (core::check_custom_options). Raises nothing.
    void check_custom_options();

    //! The option `name` refreshed from the source (a pick-list); none: it cannot be.
    [[nodiscard]] virtual std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name);

    // ---- queries ----

    //! "SELECT 'Connection verified successfully!'".
    [[nodiscard]] virtual std::string check_query() const;
    //! Runs check_query() with execute_query, closes the engine, and answers {"status": "ok"}
    //! or {"status": "error", "message": <the run's error>}.
    [[nodiscard]] virtual nlohmann::ordered_json check();
    //! "SELECT 0".
    [[nodiscard]] virtual std::string admin_level_query() const;

    //! `query` with a row limit of `limit` in the engine's dialect (sql::apply_limit): none or
    //! 0 leave it as it is; a text that cannot take a limit comes back unchanged, with the
    //! reason at debug level.
    [[nodiscard]] std::string apply_limit(std::string_view query,
                                          std::optional<std::int64_t> limit) const;
    //! Applies the limit, opens the source and answers the result as a stream of frames of
    //! batch_size rows, read only as the frames are asked for (the duplicate-safe reader).
    //! Logged as the call Connection.exec. Throws util::KnownError "Connect to database
    //! error: <text>" when open() fails (util::PathRefused passes as it is), and what the reader
    //! throws.
    [[nodiscard]] virtual std::unique_ptr<data::BatchStream> exec(
        std::string_view query, std::optional<std::int64_t> limit = default_query_max_rows());
    //! One run as a Reporter: an empty query gives the error "Empty query" and opens nothing;
    //! otherwise the limited query runs through exec and any failure becomes the error
    //! "Unexpected exception in code: <text>" with its trace; `elapsed` covers opening and
    //! starting the read. Throws nothing of the run but util::PathRefused (a path refused
    //! before anything was read); apply_limit's errors pass.
    [[nodiscard]] virtual core::Reporter execute_query(
        std::string_view query, std::optional<std::int64_t> limit = default_query_max_rows(),
        std::optional<std::int64_t> query_id = std::nullopt);

    // ---- catalogue ----

    //! Catalogue SQL of the engine; the base's are empty.
    [[nodiscard]] virtual std::string tables_query(bool is_admin) const;
    [[nodiscard]] virtual std::string views_query(bool is_admin) const;
    [[nodiscard]] virtual std::string fields_query(bool is_admin, std::string_view table_name,
                                                   std::string_view table_type) const;
    //! The databases of the source; the base has none.
    [[nodiscard]] virtual std::vector<data::Value> get_databases(bool is_admin);
    //! The values of every row of tables_query(), row after row; empty when the run failed.
    [[nodiscard]] virtual std::vector<data::Value> get_tables(bool is_admin);
    //! The same for views_query().
    [[nodiscard]] virtual std::vector<data::Value> get_views(bool is_admin);
    //! The rows of fields_query(); none when the run failed.
    [[nodiscard]] virtual std::optional<Rows> get_fields(bool is_admin, std::string_view table_name,
                                                         std::string_view table_type = "table");
    //! The columns of a table from its preview; the base has none.
    [[nodiscard]] virtual Rows get_fields_preview(std::string_view table_name);

    // ---- previews ----

    //! The previewable tables; the base has none.
    [[nodiscard]] virtual std::vector<NavItem> get_preview_nav();
    //! The `table` of each navigation item ("error" for an item without one).
    [[nodiscard]] std::vector<std::string> get_tables_preview();
    //! Whether get_raw_preview answers rows read with the options in force: starting at the
    //! header row and holding one column per load-schema entry, in the schema's order. The typed
    //! preview then skips no rows and maps the schema by that order. The base: false.
    [[nodiscard]] virtual bool raw_preview_applies_options() const { return false; }
    //! The first `size` rows of the item's table as they stand in the file, header included;
    //! the base has none.
    [[nodiscard]] virtual Rows get_raw_preview(const NavItem& nav_item,
                                               std::int64_t size = default_preview_size());
    //! The typed preview of the navigation item whose `table` is `table_name`: with
    //! `use_params`, the stored settings of that table and file are applied and the options'
    //! header_row skips rows above the header; with `use_schema` as well, the options' load
    //! schema imposes names and types (cells of another type become none and count as nulls);
    //! otherwise each column's type is the one most of its cells have (the first met among
    //! equals, "null" for none). Logged as the call Connection.get_preview_data. Throws
    //! util::HttpError 404 "Nav item not found", and what load_settings and the raw preview
    //! throw.
    [[nodiscard]] PreviewData get_preview_data(std::string_view table_name, bool use_params = true,
                                               bool use_schema = false,
                                               std::int64_t size = default_preview_size());

    // ---- XMLA forwarding ----

    //! Sends one SOAP request (`body`, the raw bytes) with the SOAPAction `action` to the
    //! remote XMLA server of the connection and gives back its answer, unchecked; none when the
    //! engine forwards nothing (BI platforms). The base forwards no XMLA: it throws
    //! util::TypeError "Connection does not forward XMLA requests". Failures of the exchange
    //! are thrown to the caller.
    [[nodiscard]] virtual std::optional<std::string> request(
        const std::optional<std::string>& action, const std::string& body);

    // ---- workbook formulas ----

    //! Whether the engine reads workbooks with their cell formulas (the Excel engine), so that a
    //! comparison of two of its tables compares their formulas too; false here.
    [[nodiscard]] virtual bool reads_formulas() const;
    //! The formulas of the sheet behind the navigation table `table_name`, for an engine that
    //! reads_formulas(). The base reads none: it throws std::logic_error.
    [[nodiscard]] virtual workbook::FormulaMap extract_formulas(std::string_view table_name);

    // ---- stored settings ----

    //! Merges the JSON object of each option map text (stored settings' `params`; null applies
    //! nothing) into the working options, later maps winning. Throws util::ValueError for a
    //! text that is no JSON object.
    void merge_settings(const std::vector<nlohmann::ordered_json>& option_maps);
    //! Replaces the working options by a copy of original_settings(); for a stored connection
    //! merges the settings applied to the whole connection, to `file_name`, to `table_name`
    //! and to the table of the file, in that order (the catalogue link's applied_options), and
    //! checks the result. Empty names count as none.
    void load_settings(std::optional<std::string_view> table_name,
                       std::optional<std::string_view> file_name);

  protected:
    //! The source's handle, set by an engine's open().
    std::shared_ptr<database_reader::DatabaseConnection> connection_;

  private:
    const std::shared_ptr<const EngineClass> engine_;
    ConnectionSource params_;
    util::JsonObject original_settings_;
    std::string key_;
    std::optional<std::int64_t> connection_id_;
    const CatalogueLink* catalogue_ = nullptr;
    AuthItem auth_;
};

//! The option `name` of `options` as text: none when it is missing or null, a text as it is,
//! any other value in its Python str form ("5", "True").
[[nodiscard]] std::optional<std::string> option_text(const util::JsonObject& options,
                                                     std::string_view name);

//! Checks `options` in place against the option form `described`: unknown names are removed
//! (debug "Unknown option <name>"); missing options with a default get it; then each option
//! present before the defaults were added is converted to its type: a bool option's text
//! becomes true for "true" in any case and false otherwise, its integer false for 0 and true
//! otherwise (info "Invalid option type (str|int) <name>, expected bool"); an int option's text
//! becomes the integer it spells (info "Invalid option type (str) <name> expected int") or, when
//! it spells none, is removed (error "Could not convert string to integer."). Raises nothing.
void check_custom_options(util::JsonObject& options,
                          const std::vector<models::UserOption>& described);

//! Refuses checked options that `engine` cannot be built with: throws util::KeyError naming
//! the first of its required_options that holds no text (missing or null).
void check_required_options(const EngineClass& engine, const util::JsonObject& options);

//! The name under which files that belong to the connection `key` are kept (the file engines'
//! cache files): the key itself when it is 64 lower-case hex digits, as computed keys are;
//! otherwise its SHA-256 in that form, since a stored key may be any text (an imported file can
//! carry one with path separators) and must not name a path.
[[nodiscard]] std::string key_file_stem(std::string_view key);

//! How the log shows an engine object: <EngineConnectionPostgres object at 0x...>.
std::string log_repr(const Connection& connection);

//! Fills `option.options` from the first column of `query`'s rows (each value as key and
//! value, a repeated value kept once, in its first place), opening `conn` before and closing
//! it after. Throws what open(), the statement and the fetch throw; `option` is then unchanged.
void fill_option_from_query(Connection& conn, models::UserOptionUpdate& option,
                            std::string_view query);

}  // namespace vexa::core
