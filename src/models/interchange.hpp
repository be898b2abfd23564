#pragma once
// The catalogue's interchange format: the document MainExport in which data models, saved SQL
// and MDX queries, the connections they need (named by key) and the user variables they name
// travel between installations; the conflict record ImportConflict with which an import asks
// the user what to do, and carries the answer back; and export_result, which writes a record
// as an interchange file.
//
// All records go through the record codec (util/record.hpp): members in the order declared
// here, a field without a default must be present (also where it may hold null), unknown
// members are ignored. The owners of each item kind build and import their own records; the
// decision protocol they follow:
//   - no stored item with the imported item's key: store it and answer no conflict (a query
//     whose signature fails is stored and answered with decision undecided and the warning
//     wrong_signature, the only source of warnings);
//   - a stored item equal in name and content: answer no conflict, change nothing;
//   - otherwise a conflict with decision name_conflict (only the name differs) or
//     content_conflict; the decision the user sent for the key then acts: none, undecided,
//     name_conflict or content_conflict answer the conflict, ignore keeps the stored item,
//     replace overwrites it, merge combines them in the kind's own way.
//
// Plain values; thread-safe like any standard container.

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/ordered_map.hpp"
#include "util/record.hpp"

namespace vexa::models {

//! One measure of a data model.
struct MeasureExport {
    std::string measure_key;
    std::string name;
    std::optional<std::string> description;
    std::string expression;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "measure_key", .required = true},
        {.member = "name", .required = true},
        {.member = "expression", .required = true},
    };

    friend bool operator==(const MeasureExport&, const MeasureExport&) = default;
};
BOOST_DESCRIBE_STRUCT(MeasureExport, (), (measure_key, name, description, expression))

//! One source of a data model: a saved query, by key.
struct DataModelContent {
    std::string query_key;
    bool is_olap_visible = true;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "query_key", .required = true},
        {.member = "is_olap_visible", .required = true},
    };

    friend bool operator==(const DataModelContent&, const DataModelContent&) = default;
};
BOOST_DESCRIBE_STRUCT(DataModelContent, (), (query_key, is_olap_visible))

//! One link between two sources of a data model.
struct DataModelLink {
    std::string left_source;  //!< query key
    std::string right_source;
    std::string left_field;
    std::string right_field;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "left_source", .required = true},
        {.member = "right_source", .required = true},
        {.member = "left_field", .required = true},
        {.member = "right_field", .required = true},
    };

    friend bool operator==(const DataModelLink&, const DataModelLink&) = default;
};
BOOST_DESCRIBE_STRUCT(DataModelLink, (), (left_source, right_source, left_field, right_field))

//! One data model.
struct DataModelExport {
    std::string name;
    std::string model_key;
    std::vector<DataModelContent> content;  //!< in stored order
    std::vector<DataModelLink> links;
    std::optional<std::vector<MeasureExport>> measures;
    bool is_olap_visible = true;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "model_key", .required = true},
        {.member = "content", .required = true},
        {.member = "links", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(DataModelExport, (),
                      (name, model_key, content, links, measures, is_olap_visible))

//! One saved SQL query, with its signing data as stored.
struct QueryExport {
    std::string name;
    std::string query;
    std::optional<std::string> description;
    std::string query_key;
    std::string connection_key;  //!< listed in MainExport::connections
    std::optional<std::string> author;
    std::optional<std::string> author_pub;
    std::optional<std::string> author_sign;
    std::optional<std::string> query_sign;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "query", .required = true},
        {.member = "query_key", .required = true},
        {.member = "connection_key", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(QueryExport, (),
                      (name, query, description, query_key, connection_key, author, author_pub,
                       author_sign, query_sign))

//! One saved MDX query. `format` is a statement format ("Multidimensional" or "Tabular") and
//! `source_type` a source kind ("xmla_proxy" or "model"), kept as the texts the owner of MDX
//! queries stores; `source_key` is a connection key or a model key accordingly.
struct MDQueryExport {
    std::string name;
    std::optional<std::string> format;
    std::string query;
    std::optional<std::string> description;
    std::string md_query_key;
    std::string source_type;
    std::optional<std::string> source_key;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "query", .required = true},
        {.member = "md_query_key", .required = true},
        {.member = "source_type", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(MDQueryExport, (),
                      (name, format, query, description, md_query_key, source_type, source_key))

//! A connection the document needs; the connection itself does not travel.
struct ConnectionID {
    std::string connection_key;
    std::string name;  //!< for the reader; an import does not use it
    static constexpr util::FieldInfo field_info[] = {
        {.member = "connection_key", .required = true},
        {.member = "name", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(ConnectionID, (), (connection_key, name))

//! One user variable.
struct UserVarExport {
    std::string name;  //!< as query texts write it after "@"
    bool is_string = false;
    std::string val;
    std::optional<std::string> query_key;  //!< a saved query whose first cell is the value
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "is_string", .required = true},
        {.member = "val", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(UserVarExport, (), (name, is_string, val, query_key))

//! The interchange document. Every member is required and may be null. A document is closed
//! under reference: the models its MDX queries read and the queries its models read are in it,
//! and so are the connections and variables its queries and MDX queries use.
struct MainExport {
    std::optional<std::vector<DataModelExport>> models;
    std::optional<std::vector<QueryExport>> queries;
    std::optional<std::vector<ConnectionID>> connections;
    std::optional<std::vector<UserVarExport>> variables;
    std::optional<std::vector<MDQueryExport>> md_queries;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "models", .required = true},      {.member = "queries", .required = true},
        {.member = "connections", .required = true}, {.member = "variables", .required = true},
        {.member = "md_queries", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(MainExport, (), (models, queries, connections, variables, md_queries))

//! What the importer found, and what the user decides.
enum class ConflictDecision { undecided, name_conflict, content_conflict, ignore, replace, merge };
BOOST_DESCRIBE_ENUM(ConflictDecision, undecided, name_conflict, content_conflict, ignore, replace,
                    merge)

//! Why an imported item is not trustworthy.
enum class ConflictWarning { wrong_signature };
BOOST_DESCRIBE_ENUM(ConflictWarning, wrong_signature)

//! The kind of item a conflict is about.
enum class ConflictLocation { model, query, md_query, variable };
BOOST_DESCRIBE_ENUM(ConflictLocation, model, query, md_query, variable)

//! One conflict of an import; the same record carries the user's decision back.
struct ImportConflict {
    std::string key;  //!< the item's key; a variable's name
    ConflictLocation location = ConflictLocation::model;
    ConflictDecision decision = ConflictDecision::undecided;
    std::optional<ConflictWarning> warning = std::nullopt;  //!< imported, but not trustworthy
    static constexpr util::FieldInfo field_info[] = {
        {.member = "key", .required = true},
        {.member = "location", .required = true},
    };

    //! Whether any of `data` carries a warning; false for an empty list.
    static bool is_error_present(const std::vector<ImportConflict>& data);

    friend bool operator==(const ImportConflict&, const ImportConflict&) = default;
};
BOOST_DESCRIBE_STRUCT(ImportConflict, (), (key, location, decision, warning))

//! What an item found stored means for its import, after the comparison of name and content:
//! none (equal, or the decision ignore: nothing is written and nothing answered), conflict
//! (answer the conflict), replace or merge (the decision asks the kind to write).
enum class ImportAction { none, conflict, replace, merge };

//! The decision protocol of every importer for an item whose key a stored item has. Equal in
//! name and content gives none whatever the decision. Otherwise `conflict`'s decision becomes
//! name_conflict (the content is equal) or content_conflict, and `decision` acts: ignore gives
//! none, replace and merge give themselves, no decision or any other gives conflict.
[[nodiscard]] ImportAction import_action(ImportConflict& conflict, bool name_eq, bool content_eq,
                                         std::optional<ConflictDecision> decision);

//! Texts kept once each, in the order first met.
class KeyList {
  public:
    //! Adds `key` at the end unless it is there; true when it was added.
    bool add(std::string key);
    [[nodiscard]] bool contains(std::string_view key) const;
    [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }

  private:
    std::vector<std::string> keys_;
    std::unordered_set<std::string> seen_;
};

//! What the items of one export use, gathered by the exporters for the document's closing lists.
//! Everything is kept in the order first met, so that a document comes out the same each time.
struct ExportUses {
    //! Connection key to connection name (none for a nameless one); a later name replaces an
    //! earlier one in the key's first place.
    util::OrderedMap<std::optional<std::string>> connections;
    KeyList models;     //!< model keys
    KeyList queries;    //!< query keys
    KeyList variables;  //!< variable names, without "@"
};

//! The stored connection of this installation for each connection key a document names.
using ConnectionMap = std::map<std::string, std::int64_t, std::less<>>;

//! The id `map` holds under `key`. Throws util::HttpError 400 naming the key ("None" for none)
//! when it holds none: an item names a connection its document does not list.
[[nodiscard]] std::int64_t mapped_connection(const ConnectionMap& map,
                                             const std::optional<std::string>& key);

//! The text of an interchange file: the JSON of `json` indented by two blanks a level, ": "
//! after names, non-ASCII as it is, each line ended by the platform's line end (CR LF on
//! Windows) except the last.
std::string interchange_text(const nlohmann::ordered_json& json);

//! Writes `text` to `path` as it is (UTF-8, no byte-order mark), replacing a file there whole
//! (util/replacing_file.hpp). Throws std::filesystem::filesystem_error when the file cannot be
//! written; the previous file then stays as it was.
void write_interchange_file(const std::string& text, const std::string& path);

//! Writes `model` (a MainExport, a connections document, any record) as an interchange file at
//! `path`: every field present, defaults and nulls included, in declaration order. Throws like
//! write_interchange_file.
template <util::Record R>
void export_result(const R& model, const std::string& path) {
    write_interchange_file(interchange_text(util::to_json(model)), path);
}

}  // namespace vexa::models
