#pragma once
// The lineage graph of saved queries (core.structure): what each query reads (other saved
// queries for a query on the local analytic context "vaz", tables of its connection for any
// other) and which columns the equalities of its JOIN clauses connect. One WalkStructure builds
// the graph for one request: it is given starting queries, walks down from them to what they
// read, or up to the local context's queries that read them, and collects nodes and edges.
// Nothing of the graph is stored.
//
// Every text is parsed in DuckDB's dialect whatever its connection, as stored (variables are not
// substituted). Walks end on any data: saved queries of the local context may read each other
// in loops, so a query walked down before is walked again only when the graph has grown since
// (a repeated walk can then add join edges), and a query is walked up once.
//
// A WalkStructure belongs to one thread; it reads the state database and asks connections for
// their columns (and may run a saved query once to learn its columns) as it walks.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "state_database.hpp"
#include "util/error.hpp"
#include "util/ordered_map.hpp"

namespace vexa::catalogue {

//! A saved query of the local context whose text does not parse, met while the upward walk
//! reads every such query; the one argument is the parser's message.
class ParseError : public util::Error {
  public:
    using Error::Error;
};

class WalkStructure {
  public:
    //! A source row: query_id, query_key, name, query, connection_key and is_vaz, as
    //! catalogue::query_store's lineage rows give them.
    using SourceRow = sqlite::Row;

    // ---- starting sources ----

    //! Every saved query becomes a pending source.
    void add_all_sources();
    //! The sources of the model `model_id` (whatever their visibility) become pending sources.
    void add_sources_of_model(std::int64_t model_id);
    //! The saved query `name`, if there is one, becomes a pending source.
    void add_source_by_name(const std::string& name);
    //! `source` becomes the pending source under its name (replacing one waiting there).
    void add_source(SourceRow source);

    // ---- walks ----

    //! Walks every pending source down, and what they read, until none is pending: a node for
    //! each query and each table it reads, a "data source" edge from what is read to the
    //! reader, and a "sql join" edge for each equality of its JOIN clauses. Throws
    //! util::HttpError 400 with the parser's message for a walked text that does not parse.
    void iterate_down();
    //! Walks every pending source up to the queries of the local context that read it,
    //! transitively: query nodes and "data source" edges from the reader to what it reads.
    //! Throws ParseError when any saved query of the local context does not parse.
    void iterate_up();

    // ---- the graph ----

    //! {"nodes": [...], "edges": [...]}, each in the order first recorded. A node is {type
    //! ("query" or "table"), id (the query's key, or connection key "_" table name), label (the
    //! name), columns}; an edge is {to: {source, column}, from: {source, column}, type}, its
    //! sources named by label and "*" standing for the whole source.
    [[nodiscard]] nlohmann::ordered_json answer() const;
    [[nodiscard]] bool pending() const { return !new_sources_.empty(); }

  private:
    //! Records keyed by a text, in the order first recorded; a record given again under its key
    //! replaces the earlier one in its place.
    struct Keyed {
        std::vector<nlohmann::ordered_json> records;
        std::unordered_map<std::string, std::size_t> index;
        //! True when `key` was new.
        bool put(const std::string& key, nlohmann::ordered_json record);
        [[nodiscard]] bool contains(const std::string& key) const { return index.contains(key); }
    };

    void process_down(const SourceRow& source);
    void add_edge(const std::string& to_source, const std::string& to_column,
                  const std::string& from_source, const std::string& from_column, const char* type);
    void fill_node(const std::string& node_key, const std::string& label,
                   const std::string& cache_key, nlohmann::ordered_json fields,
                   const char* node_type);
    void fill_node_by_query(const SourceRow& query);
    void fill_node_by_connection(const std::string& connection_key, const std::string& table);

    Keyed nodes_;
    Keyed edges_;  // keyed by the edge's JSON text
    util::OrderedMap<SourceRow> new_sources_;
    std::map<std::string, std::set<std::string>> query_fields_;  // column cache
    //! How often nodes, edges or column sets have grown: a query whose last walk down saw the
    //! same count would add nothing when walked again.
    std::uint64_t growth_ = 0;
    std::map<std::string, std::uint64_t> walked_down_;  // query name -> growth_ after its walk
};

}  // namespace vexa::catalogue
