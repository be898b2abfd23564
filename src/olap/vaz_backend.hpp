#pragma once
// The OLAP backend of the system's own data models ("vaz"): one data model served as the one
// cube. Its tables are the model's OLAP-visible saved queries, its members their recorded
// columns, its measures the model's measures; the model's links say how the tables join. This
// header holds the metadata it loads from the state database, the join planning over the links
// and the SQL texts of the aggregate statement and of the filters (the statements run in the
// local analytic context, DuckDB's dialect; filters pushed to a source in that source's).
//
// Thread safety: one instance serves every request for its model key, and the XMLA endpoint
// holds the backend's serve_mutex() around each request (xmla/backend.hpp), so the metadata is
// never read while it is reloaded. The static builders keep no state and run on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "duck/connection.hpp"
#include "mdxparse/records.hpp"
#include "olap/link_graph.hpp"
#include "sql/dialect.hpp"
#include "util/ordered_map.hpp"
#include "xmla/backend.hpp"

namespace vexa::core {
class Connection;
}  // namespace vexa::core

namespace vexa::olap {

using xmla::XMLABackend;

class VAZBackend : public XMLABackend {
  public:
    //! The registry name of the class.
    static constexpr std::string_view k_name = "vaz";
    //! Field types (lower case) that never become members.
    static const std::vector<std::string>& not_implemented_columns();

    //! Finds the model of `model_key` and loads its metadata (update_meta(true)). Throws
    //! XMLAError "400" "Модель не найдена " + the key when no model has the key, and what a load
    //! throws.
    explicit VAZBackend(std::string model_key);

    //! Empties every collection of the metadata in place; the key and the model id stay.
    void clear() override;
    //! Loads all metadata anew (clear, then tables, fields, links and measures) when `force` is
    //! set or there are no members; otherwise does nothing. A load that fails leaves what the
    //! steps before the failure filled, and its error passes on.
    void update_meta(bool force = false) override;

    // ---- join planning ----

    //! The tables `mdx_query` reads, each once, in order: its measures' sources, then its axis
    //! items, then its dimension filters (olap::used_tables). Throws util::KeyError for a
    //! measure the model has not, XMLAError "13" for an axis item, filter or expansion state
    //! of a hierarchy the cube has not (a literal among them).
    [[nodiscard]] std::vector<std::string> get_used_tables(const mdxparse::Query& mdx_query) const;
    //! The FROM clause that joins `tables` along a tree of the model's links (olap::plan_joins,
    //! the first table the root), names written by get_table_sql_name; adds every table of the
    //! tree that `tables` lacks, after them. One table gives " FROM " and its name. Throws
    //! XMLAError "400" when the links do not connect the tables (`tables` is then unchanged),
    //! std::invalid_argument for no table.
    [[nodiscard]] std::string get_structure_sql(std::vector<std::string>& tables) const;

    // ---- the aggregate statement and the filters ----

    struct DataSql {
        std::string sql;  //!< one statement of the local context
        //! The labels of the grouped columns in GROUPING_ID order (the first has the highest
        //! bit).
        std::vector<std::string> labels;
    };
    //! The aggregate statement of the data query `mdx_query` over `structure_sql` (the FROM
    //! clause of get_structure_sql): a ROLLUP per axis, GROUPING_ID when anything is grouped,
    //! the filters as WHERE, the expansion states and measure filters as HAVING. Throws
    //! util::KeyError for a measure the model has not, util::ValueError for a measure without
    //! an expression and for an expansion state of a dimension that is not grouped on an axis,
    //! XMLAError "13" for a filter on a measure that is no comparison, and what get_filter_sql
    //! throws (also for the measure filters). Filters and expansion states of members are
    //! member_condition's.
    [[nodiscard]] DataSql get_data_sql(const mdxparse::Query& mdx_query,
                                       const std::string& structure_sql) const;
    //! The same, the columns that hold text (table "." column) named by `text_columns` rather
    //! than by the recorded types: the data road names those of the tables it loaded.
    [[nodiscard]] DataSql get_data_sql(const mdxparse::Query& mdx_query,
                                       const std::string& structure_sql,
                                       const std::set<std::string>& text_columns) const;

    //! The conditions of `filters_list` joined by " AND " (empty when none applies). With
    //! `tables`, only the filters on those tables; without, every filter but those on measures.
    //! `use_full_name` writes the table-qualified SQL name of the local context, else the
    //! column alone quoted for `dialect`. Literals and text functions are those of `dialect`;
    //! none is the local context. Member lists are member_condition's, the columns named
    //! (table "." column) in `text_columns` holding text. Throws XMLAError "13" for a comparison
    //! operator other than =, <>, <, >, <=, >= and for a text or comparison filter without a
    //! value.
    [[nodiscard]] static std::string get_filter_sql(
        const std::optional<std::vector<std::string>>& tables,
        const std::vector<mdxparse::MDFilter>& filters_list, bool use_full_name = false,
        std::optional<sql::Dialect> dialect = std::nullopt,
        const std::set<std::string>& text_columns = {});
    //! The condition that `name` is one of the members `values` (with `exclude`: none of them),
    //! as the axis tells members apart: a missing value is the member "None", and in a column
    //! that holds text (`text`) so is the text "None". Missing values pass an exclusion that
    //! does not list "None" and fail one that does. Literals by `literal`; `gap` stands on both
    //! sides of IN and NOT IN.
    [[nodiscard]] static std::string member_condition(
        const std::string& name, const std::vector<std::string>& values, bool exclude, bool text,
        const std::function<std::string(std::string_view)>& literal, std::string_view gap = " ");
    //! What a grouped axis item is grouped by in the local context: its SQL name, and in a
    //! column that holds text (`text_columns`, table "." column) COALESCE(name, 'None'), so
    //! that the text "None" and a missing value are the one member that the axis shows for
    //! both.
    [[nodiscard]] static std::string member_expression(const mdxparse::Item& item,
                                                       const std::set<std::string>& text_columns);
    //! Whether `filter` holds rows whose value is missing (an exclusion, or a member list with
    //! "None"). Such a filter is not pushed down to the source of a table that others join: the
    //! rows it would drop there come back from the join with the table's columns missing.
    [[nodiscard]] static bool holds_missing_rows(const mdxparse::MDFilter& filter);
    //! `query` as it is for an empty `new_filter`, else "select * from (" query ") as sub where "
    //! new_filter.
    [[nodiscard]] static std::string add_filter_to_query(const std::string& query,
                                                         const std::string& new_filter);

    // ---- member values and counts, asked of the table's own source ----

    //! The distinct values of `item`'s field over its table's saved query, narrowed by
    //! `filter`, in the order the source gives them (a NULL once when the field holds one).
    //! Runs values_sql on the table's own connection with the default row limit. Throws
    //! util::KeyError for a table the model has not, XMLAError "13" for a table without a
    //! connection and for a statement that fails at the source, and what get_filter_sql throws.
    std::optional<std::vector<data::Value>> get_values(const mdxparse::Item& item,
                                                       const mdxparse::MDFilter& filter) override;
    //! The number of distinct non-NULL values of `item`'s field (count_sql), 0 for no row;
    //! fails as get_values does.
    std::optional<std::int64_t> get_count(const mdxparse::Item& item) override;
    //! SELECT DISTINCT "column" AS "column" FROM (query) AS sub, names quoted for `dialect`,
    //! wrapped by add_filter_to_query in `filter`'s condition on that one column (`text`: the
    //! column holds text, its missing values read as the text "None").
    [[nodiscard]] static std::string values_sql(const std::string& query, const std::string& column,
                                                const mdxparse::MDFilter& filter,
                                                sql::Dialect dialect, bool text = false);
    //! The number of members of `column` over `query` as cnt, for `dialect`: its distinct
    //! values, a missing value one member more (in a column that holds text, `text`, the same
    //! member as the text "None").
    [[nodiscard]] static std::string count_sql(const std::string& query, const std::string& column,
                                               sql::Dialect dialect, bool text = false);

    // ---- the metadata, for the data road ----

    [[nodiscard]] std::int64_t model_id() const noexcept { return model_id_; }
    //! Per table: the query text with the user variables substituted (in the dialect of the
    //! query's connection).
    [[nodiscard]] const util::OrderedMap<std::string>& queries() const noexcept { return queries_; }
    //! Per table: the stored connection it runs on; none when the query row names none.
    [[nodiscard]] const util::OrderedMap<std::optional<std::int64_t>>& db_connections()
        const noexcept {
        return db_connections_;
    }
    [[nodiscard]] const LinkGraph& links() const noexcept { return links_; }
    //! Per table in a link: its columns that links use.
    [[nodiscard]] const util::OrderedMap<std::set<std::string>>& link_fields() const noexcept {
        return link_fields_;
    }
    //! The members (table "." column) whose recorded type is text.
    [[nodiscard]] const std::set<std::string>& text_columns() const noexcept {
        return text_columns_;
    }

    // ---- the data road and the drillthrough (vaz_road.cpp) ----
    //
    // A request's tables are loaded into temporary tables of a DuckDB connection that the
    // request opens on the local analytic context, and the statement over them runs there: the
    // tables go with the connection, so requests of different models, and the local engine's
    // runs, never see or replace each other's tables.

    //! The frame of the data query `mdx_query`: one text column per axis item (labelled table
    //! "." column; "All" in rows rolled up over it, and in every row of an item without its
    //! members), then one column per measure (labelled by its name), in the forms fix_df_types
    //! gives. Loads the metadata first when it is not loaded. Throws XMLAError "400" when the
    //! links do not connect the tables, what load_intermediate_tables throws, util::KeyError
    //! for a measure the model has not, what get_data_sql throws, and duck::Error when DuckDB
    //! refuses the statement.
    std::optional<data::Batch> get_data(const mdxparse::Query& mdx_query) override;
    //! The rows of the drillthrough `mdx_query` (get_table_sql over its tables, loaded as for
    //! get_data), at most its MAXROWS. Throws XMLAError "13" for a statement without measures
    //! and what get_data throws.
    std::optional<data::Batch> get_table_data(const mdxparse::Query& mdx_query) override;

    //! Runs `statement` (get_data_sql of `mdx_query`) on `local`, which holds the tables it
    //! reads, and answers its frame (fix_df_types with the statement's labels). Throws
    //! duck::Error when DuckDB refuses the statement.
    [[nodiscard]] static data::Batch aggregate(duck::Connection& local, const DataSql& statement,
                                               const mdxparse::Query& mdx_query);
    //! Loads each of `tables` into a temporary table of its name on `target`: its saved query
    //! run on its own connection (the access gate of saved queries applies), narrowed by the
    //! query's filters on that table and pruned by set_query_fields, under the default row
    //! limit; with `keep_order` the tables keep the rows in their sources' order, else they
    //! may hold them in any order. Throws what source_of throws; XMLAError "13" naming the
    //! table for a query that may not run or whose run fails, and for a result of more rows
    //! than the limit; what loading throws (sqlengines::load_source). A table loaded before a
    //! failure stays on `target`.
    void load_intermediate_tables(const mdxparse::Query& mdx_query,
                                  const std::vector<std::string>& tables, duck::Connection& target,
                                  bool keep_order) const;
    //! `query` of the model table `table` narrowed to what `mdx_query` needs of it, in
    //! `dialect`: SELECT the kept fields (quoted) FROM (query) AS sub, then " WHERE " `filter`
    //! when there is one. Kept are the table's recorded fields, in their order, that are an
    //! axis item, a filter's item or a source column of a query measure on the table, a link
    //! field of the table, or a column of the query's own ORDER BY (sql::order_by_columns).
    //! With none kept the query keeps all its columns (add_filter_to_query). Trailing blanks
    //! and semicolons of `query` are left out.
    [[nodiscard]] std::string set_query_fields(const std::string& query,
                                               const mdxparse::Query& mdx_query,
                                               const std::string& table, sql::Dialect dialect,
                                               const std::string& filter = {}) const;
    //! The detail statement of the drillthrough `mdx_query` over `structure_sql`: the columns
    //! of the tables its measures read ("SELECT T.*" for one; a "T_\0": columns(T.*) prefix
    //! alias per table for several), the dimension filters as WHERE (member conditions with
    //! `text_columns`, by default the recorded ones), LIMIT its MAXROWS (0 when it names none).
    //! Throws util::KeyError for a measure the model has not.
    [[nodiscard]] std::string get_table_sql(
        const mdxparse::Query& mdx_query, const std::string& structure_sql,
        const std::optional<std::set<std::string>>& text_columns = std::nullopt) const;
    //! The first grouped item of each axis of `mdx_query`, when it has measures and no
    //! filters: then every row of that item's table reaches the join, and every member of it
    //! heads a tuple of its axis beside the axis's total. None otherwise.
    [[nodiscard]] static std::vector<const mdxparse::Item*> leading_members(
        const mdxparse::Query& mdx_query);
    //! Throws the fault of xmla::k_max_answer_cells ("at least N") when the members of the
    //! `leading` items, counted in their tables loaded on `local` (a missing value one of
    //! them), with each axis's total cross into more cells than an answer holds: the answer
    //! holds at least those.
    static void check_leading_members(duck::Connection& local,
                                      const std::vector<const mdxparse::Item*>& leading,
                                      const std::set<std::string>& text_columns);
    //! The columns (table "." column) of the temporary tables `tables` on `local` that hold
    //! text.
    [[nodiscard]] static std::set<std::string> loaded_text_columns(
        duck::Connection& local, const std::vector<std::string>& tables);
    //! A local-context result `answer` in the forms the Execute road reads (the one place that
    //! decides them): the columns labelled as an axis item of `mdx_query` (to_alias_name(item,
    //! true)) as text in the system's text forms (NULL "None", 2.0 "2.0", a date "2024-01-05");
    //! 128-bit integers and decimals as floats (DuckDB's SUM of integers is a 128-bit integer);
    //! every other column as DuckDB gave it. With `group_labels` (the data road) and a column
    //! grouping_id, each row whose bit 2^(n-1-i) is set reads "All" in the column of the i-th
    //! label, and grouping_id is left out.
    [[nodiscard]] static data::Batch fix_df_types(
        const data::Batch& answer, const mdxparse::Query& mdx_query,
        const std::optional<std::vector<std::string>>& group_labels = std::nullopt);

  private:
    //! A model table's saved query and its connection, loaded.
    struct Source {
        const std::string& query;
        std::shared_ptr<core::Connection> connection;
    };
    //! The saved query of `table` and its connection. Throws util::KeyError for a table that is
    //! no visible source of the model, XMLAError "13" for one without a connection, and what
    //! loading the connection throws.
    [[nodiscard]] Source source_of(const std::string& table) const;
    //! `query` without its trailing blanks and semicolons, to stand inside brackets (a
    //! semicolon would end the statement there).
    [[nodiscard]] static std::string_view without_statement_end(std::string_view query);
    //! " FROM (query) AS sub": a saved query as a derived table (without_statement_end).
    [[nodiscard]] static std::string from_derived(std::string_view query);

    void update_tables();
    void update_fields();
    void update_links();
    void update_measures();
    //! The recorded fields of `table` (its members' names), in their order.
    [[nodiscard]] std::vector<std::string> recorded_fields(const std::string& table) const;
    //! The measure named `name`; util::KeyError when the model has none of that name.
    [[nodiscard]] const MeasureItem& measure(const std::string& name) const;

    std::int64_t model_id_ = 0;
    util::OrderedMap<std::string> queries_;
    util::OrderedMap<std::optional<std::int64_t>> db_connections_;
    LinkGraph links_;
    util::OrderedMap<std::set<std::string>> link_fields_;
    std::set<std::string> text_columns_;
};

//! Enters VAZBackend in the backend registry under "vaz". Start-up only.
void register_vaz_backend();

}  // namespace vexa::olap
