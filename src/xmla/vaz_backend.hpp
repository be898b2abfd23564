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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mdxparse/records.hpp"
#include "sql/dialect.hpp"
#include "util/ordered_map.hpp"
#include "xmla/backend.hpp"
#include "xmla/link_graph.hpp"

namespace vexa::xmla {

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
    //! items, then its dimension filters (xmla::used_tables). Throws util::KeyError for a
    //! measure the model has not.
    [[nodiscard]] std::vector<std::string> get_used_tables(const mdxparse::Query& mdx_query) const;
    //! The FROM clause that joins `tables` along a tree of the model's links (xmla::plan_joins,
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
    //! and what get_filter_sql throws (also for the measure filters).
    [[nodiscard]] DataSql get_data_sql(const mdxparse::Query& mdx_query,
                                       const std::string& structure_sql) const;

    //! The conditions of `filters_list` joined by " AND " (empty when none applies). With
    //! `tables`, only the filters on those tables; without, every filter but those on measures.
    //! `use_full_name` writes the table-qualified SQL name of the local context, else the
    //! column alone quoted for `dialect`. Literals and text functions are those of `dialect`;
    //! none is the local context. Throws XMLAError "13" for a comparison operator other than
    //! =, <>, <, >, <=, >= and for a text or comparison filter without a value.
    [[nodiscard]] static std::string get_filter_sql(
        const std::optional<std::vector<std::string>>& tables,
        const std::vector<mdxparse::MDFilter>& filters_list, bool use_full_name = false,
        std::optional<sql::Dialect> dialect = std::nullopt);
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
    //! wrapped by add_filter_to_query in `filter`'s condition on that one column.
    [[nodiscard]] static std::string values_sql(const std::string& query, const std::string& column,
                                                const mdxparse::MDFilter& filter,
                                                sql::Dialect dialect);
    //! SELECT COUNT(DISTINCT "column") AS cnt FROM (query) AS sub, for `dialect`.
    [[nodiscard]] static std::string count_sql(const std::string& query, const std::string& column,
                                               sql::Dialect dialect);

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

  private:
    void update_tables();
    void update_fields();
    void update_links();
    void update_measures();
    //! The measure named `name`; util::KeyError when the model has none of that name.
    [[nodiscard]] const MeasureItem& measure(const std::string& name) const;

    std::int64_t model_id_ = 0;
    util::OrderedMap<std::string> queries_;
    util::OrderedMap<std::optional<std::int64_t>> db_connections_;
    LinkGraph links_;
    util::OrderedMap<std::set<std::string>> link_fields_;
};

//! Enters VAZBackend in the backend registry under "vaz". Start-up only.
void register_vaz_backend();

}  // namespace vexa::xmla
