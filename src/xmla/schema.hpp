#pragma once
// The catalogue of the twenty Discover schema rowsets: for each its request name, GUID,
// restriction columns, answer columns with their stored XSD types and the columns its inline
// schema marks as always present, and the operation that makes its rows. Beside it stand the
// constant tables some rowsets answer from (literals, server properties, cell and member
// properties).
//
// The catalogue is one table of constant records in registration order, built on first use and
// never changed afterwards; it may be read from any thread without locks. The rows a rowset
// makes are new on every call.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmla/rowset.hpp"

namespace vexa::xmla {

class XMLABackend;
class Restrictions;

//! One column of a rowset: its name and its stored type name ("string", "xsd:dateTime",
//! "uuid"); written out through apply_xsd_prefix.
struct SchemaColumn {
    std::string_view name;
    std::string_view type;
};

//! The restriction columns of one rowset, in declaration order.
class SchemaRestrictions {
  public:
    SchemaRestrictions() = default;
    SchemaRestrictions(std::initializer_list<SchemaColumn> fields) : fields_(fields) {}

    [[nodiscard]] const std::vector<SchemaColumn>& fields() const { return fields_; }
    //! One bit per column, all set: 2^n - 1 (0 without columns).
    [[nodiscard]] std::int64_t get_mask() const;
    //! One sub-record per column, in order: Name (the column) and Type (apply_xsd_prefix'ed).
    [[nodiscard]] std::vector<SubRecord> get_list() const;

  private:
    std::vector<SchemaColumn> fields_;
};

//! The rows of a rowset for one request. May throw (XMLAError keeps its code; anything else is
//! answered as fault "13").
using SchemaRows = std::vector<Record> (*)(XMLABackend& backend, const Restrictions& restrictions);

//! One schema rowset of the catalogue.
struct SchemaBase {
    std::string_view class_name;  //!< "SchemaCubes", for the log
    std::string_view name;        //!< the request name, "MDSCHEMA_CUBES"
    std::string_view guid;        //!< upper-case 8-4-4-4-12, no braces
    SchemaRestrictions restrictions = {};
    //! The answer columns, in row order.
    std::vector<SchemaColumn> fields = {};
    //! The answer columns the inline schema writes without minOccurs.
    std::vector<std::string_view> mandatory_fields = {};
    //! The element declarations of a schema the rowset writes itself (placed between the rowset
    //! header and footer instead of those built from `fields`); empty: built from `fields`.
    std::string_view own_xsd = {};
    //! The rows; null: none (the rowsets without rows of their own).
    SchemaRows rows = nullptr;

    //! The rowset's inline schema text: discover_rowset_header, one xsd:element line per column
    //! (or own_xsd), discover_rowset_footer.
    [[nodiscard]] std::string get_xsd() const;
    //! The rows for this request; none without a rows operation.
    [[nodiscard]] std::vector<Record> get_data(XMLABackend& backend,
                                               const Restrictions& restrictions) const;
    //! The stored type of the answer column `column`; none when it has no such column.
    [[nodiscard]] std::optional<std::string_view> field_type(std::string_view column) const;
};

//! The twenty rowsets, in registration order (DBSCHEMA_CATALOGS first, MDSCHEMA_SETS last).
[[nodiscard]] const std::vector<SchemaBase>& supported();

//! The rowset registered under `name` (exact, case-sensitive), or null.
[[nodiscard]] const SchemaBase* find_schema(std::string_view name);

//! The rowset MDSCHEMA_MEMBERS, whose answer columns type the dimension properties of an
//! MDDataSet.
[[nodiscard]] const SchemaBase& schema_members();

//! The rows of DISCOVER_SCHEMA_ROWSETS: one per registered rowset whose name passes the
//! SchemaName restriction, with SchemaName, SchemaGuid, Restrictions (sub-records) and
//! RestrictionsMask.
[[nodiscard]] std::vector<Record> get_list(const Restrictions& restrictions);

// ---- constant tables ----

//! One entry of the literal table of DISCOVER_LITERALS.
struct Literal {
    std::string_view name;
    std::string_view value;
    std::string_view invalid_chars;
    std::string_view invalid_starting_chars;
    std::int64_t max_length;
    std::int64_t enum_value;
};
//! The nineteen literals, in answer order.
[[nodiscard]] const std::vector<Literal>& literal_table();

//! One server property of DISCOVER_PROPERTIES; a value of none is left out of its row.
struct ServerProperty {
    std::string_view name;
    std::string_view type;
    std::optional<std::string> value;
};
//! The thirteen server properties, in answer order (Catalog, ServerName and ProviderVersion
//! carry the values of this process, read now).
[[nodiscard]] std::vector<ServerProperty> server_property_table();

//! A cell or member property: its name and its OLE DB type code.
struct PropertyType {
    std::string_view name;
    std::int64_t data_type;
};
//! The twelve cell properties, VALUE first.
[[nodiscard]] const std::vector<PropertyType>& cell_property_table();
//! The three member properties of a level: KEY0, NAME, MEMBER_VALUE.
[[nodiscard]] const std::vector<PropertyType>& member_property_table();

}  // namespace vexa::xmla
