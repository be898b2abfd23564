// The rowsets of measures and members: measure groups (one per table) and their dimensions,
// the measures (a hidden default measure, then the backend's), the all members of the
// hierarchies, and the cell and member properties. MDSCHEMA_MEMBERS and MDSCHEMA_PROPERTIES
// read the request's restrictions; the others answer all their rows.

#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/validation.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/restrictions.hpp"
#include "xmla/schema.hpp"
#include "xmla/schema_rows.hpp"

namespace vexa::xmla::schema_rows {

namespace {

// Answers what can be measured and which members and properties exist, from the backend's tables,
// member items and measures. The name here is shared by the measures rowset and the member lookup,
// which must agree on it and on the order of the measures, as a measure's ordinal is its place in
// that rowset. A member request is checked in full, then looked up among the all members and last
// among the measures. A property request goes either to the cell properties or to the member
// properties, whose rows come from one helper whether one hierarchy or the whole cube is asked
// for.
constexpr std::string_view k_default_measure = "__Default measure";

// Makes a string of its own, so that a row does not point into a constant table or literal.
std::string text(std::string_view value) { return std::string(value); }

// MDSCHEMA_MEMBERS serves one member, named with the tree operation that asks for it.
const Restriction& member_restriction(const Restrictions& restrictions, std::string_view key) {
    const Restriction* restriction = restrictions[key];
    // Only a missing restriction is refused here. One that is present without a value passes, and
    // the caller decides: an empty MEMBER_UNIQUE_NAME gives no rows, an empty TREE_OP is an error.
    if (restriction == nullptr) {
        throw util::ValueError(
            "MDSCHEMA_MEMBERS answers one member: it needs the restrictions MEMBER_UNIQUE_NAME "
            "and TREE_OP, and " +
            std::string(key) + " is missing");
    }
    return *restriction;
}

// Shared by the hidden default measure and the backend's measures, which differ in name,
// aggregator, expression and visibility; type, precision and scale are the same for all.
Record measure_row(const std::string& name, const std::string& unique, std::int64_t aggregator,
                   std::optional<std::string> expression, bool visible) {
    Record row = {{"CATALOG_NAME", text(CATALOG_NAME)},
                  {"CUBE_NAME", text(CUBE_NAME)},
                  {"MEASURE_NAME", name},
                  {"MEASURE_UNIQUE_NAME", unique},
                  {"MEASURE_CAPTION", name},
                  {"MEASURE_AGGREGATOR", aggregator},
                  {"DATA_TYPE", std::int64_t{6}},
                  {"NUMERIC_PRECISION", std::int64_t{65535}},
                  {"NUMERIC_SCALE", std::int64_t{-1}}};
    // Without an expression the column is left out of the row. It has to be added before the
    // visibility columns to keep the answer order.
    if (expression) row.emplace_back("EXPRESSION", std::move(*expression));
    row.insert(row.end(), {{"MEASURE_IS_VISIBLE", text(visible ? "true" : "false")},
                           {"MEASURE_NAME_SQL_COLUMN_NAME", name},
                           {"MEASURE_UNQUALIFIED_CAPTION", name}});
    return row;
}

// The row of one member of MDSCHEMA_MEMBERS; the columns left out are none.
struct MemberRow {
    std::string dimension;
    std::string hierarchy;
    std::string level;
    // Place among the measures, counted from 0; an all member has 0.
    std::int64_t ordinal;
    std::string name;
    std::string unique_name;
    // 2 for an all member, 3 for a measure.
    std::int64_t type;
    // 1 for an all member and 0 for a measure, which has nothing below it. It is not a count of
    // the column's values.
    std::int64_t children;
    // "0" for an all member, the plain name for a measure.
    std::string key;
};

// LEVEL_NUMBER and PARENT_COUNT are fixed at 0 because the members served here, all members and
// measures, stand at the top of their hierarchies. A member from a column level would need both as
// fields. The name is copied for MEMBER_NAME before MEMBER_CAPTION moves it, so these two columns
// must keep their order.
Record member_row(MemberRow m) {
    return {{"CATALOG_NAME", text(CATALOG_NAME)},
            {"CUBE_NAME", text(CUBE_NAME)},
            {"DIMENSION_UNIQUE_NAME", std::move(m.dimension)},
            {"HIERARCHY_UNIQUE_NAME", std::move(m.hierarchy)},
            {"LEVEL_UNIQUE_NAME", std::move(m.level)},
            {"LEVEL_NUMBER", std::int64_t{0}},
            {"MEMBER_ORDINAL", m.ordinal},
            {"MEMBER_NAME", m.name},
            {"MEMBER_UNIQUE_NAME", std::move(m.unique_name)},
            {"MEMBER_TYPE", m.type},
            {"MEMBER_CAPTION", std::move(m.name)},
            {"CHILDREN_CARDINALITY", m.children},
            {"PARENT_COUNT", std::int64_t{0}},
            {"MEMBER_KEY", std::move(m.key)},
            {"IS_PLACEHOLDERMEMBER", text("false")},
            {"IS_DATAMEMBER", text("false")}};
}

// A measure asked for as a member: olap4j resolves every measure so while it builds a cube
// and gives up on one that gets no row. The default measure is place 0, the backend's measures
// follow in the order of MDSCHEMA_MEASURES.
std::optional<Record> measure_member(XMLABackend& backend, const std::string& member) {
    constexpr std::string_view prefix = "[Measures].[";
    // The prefix ends in "[" and the text must end in "]", so a text that passes is longer than
    // the prefix and the length below cannot drop under zero. "[Measures].[]" gives 13 - 12 - 1 =
    // 0, an empty name.
    if (!member.starts_with(prefix) || !member.ends_with(']')) return std::nullopt;
    // "[Measures].[Total]" has 18 characters: from position 12 on, 18 - 12 - 1 = 5 of them are
    // taken, "Total".
    const std::string name = member.substr(prefix.size(), member.size() - prefix.size() - 1);
    std::optional<std::int64_t> ordinal;
    // Tested before the backend's measures, so this name means the default measure even if one of
    // those has it too.
    if (name == k_default_measure) {
        ordinal = 0;
    } else {
        // Starts at 1 because the default measure holds 0, and grows with each measure passed
        // over: the third one gets 3. The name compared is mdx_name, which the measures rowset
        // also shows; the map's key plays no part.
        std::int64_t place = 1;
        for (const auto& [key, measure] : backend.get_measures()) {
            if (measure.mdx_name == name) {
                ordinal = place;
                break;
            }
            ++place;
        }
    }
    // An unknown measure is no error; the caller answers without rows.
    if (!ordinal) return std::nullopt;
    return member_row({.dimension = "[Measures]",
                       .hierarchy = "[Measures]",
                       .level = "[Measures].[MeasuresLevel]",
                       .ordinal = *ordinal,
                       .name = name,
                       .unique_name = member,
                       .type = 3,
                       .children = 0,
                       .key = name});
}

std::vector<Record> cell_property_rows() {
    std::vector<Record> rows;
    for (const PropertyType& property : cell_property_table()) {
        // Cell properties belong to the whole answer, so these rows name no cube, hierarchy or
        // level. The type 2 is the same number by which properties() selects them.
        rows.push_back({{"PROPERTY_TYPE", std::int64_t{2}},
                        {"PROPERTY_NAME", text(property.name)},
                        {"PROPERTY_CAPTION", text(property.name)},
                        {"DATA_TYPE", property.data_type}});
    }
    return rows;
}

// The member property rows of one level; a column level (values_num below 3) has no NAME.
void append_level_rows(std::vector<Record>& rows, const std::string& dimension,
                       const std::optional<std::string>& hierarchy, std::string_view level,
                       int values_num) {
    // Without a hierarchy the dimension's name serves for both, as with the measures: [Measures]
    // gives the level [Measures].[MeasuresLevel]. With [Sales], [City] and [(All)] the level is
    // [Sales].[City].[(All)].
    const std::string hierarchy_name = hierarchy ? dimension + "." + *hierarchy : dimension;
    const std::string level_name = hierarchy_name + "." + std::string(level);
    for (const PropertyType& property : member_property_table()) {
        // 3 keeps KEY0, NAME and MEMBER_VALUE, 2 drops NAME. The number is only compared with 3
        // and does not cut the list: 1 would still give two rows.
        if (values_num < 3 && property.name == "NAME") continue;
        rows.push_back({{"CATALOG_NAME", text(CATALOG_NAME)},
                        {"CUBE_NAME", text(CUBE_NAME)},
                        {"DIMENSION_UNIQUE_NAME", dimension},
                        {"HIERARCHY_UNIQUE_NAME", hierarchy_name},
                        {"LEVEL_UNIQUE_NAME", level_name},
                        {"PROPERTY_TYPE", std::int64_t{5}},
                        {"PROPERTY_NAME", text(property.name)},
                        {"PROPERTY_CAPTION", text(property.name)},
                        {"DATA_TYPE", property.data_type},
                        {"PROPERTY_ORIGIN", std::int64_t{2}},
                        {"PROPERTY_IS_VISIBLE", text("true")}});
    }
}

std::vector<Record> member_property_rows(XMLABackend& backend) {
    std::vector<Record> rows;
    append_level_rows(rows, "[Measures]", std::nullopt, "[MeasuresLevel]", 3);
    const std::vector<PivotItem>& members = backend.get_members();
    // Each item adds three rows for its all level and two for its column level. The three measures
    // rows are already in, so two items make 3 + 5 * 2 = 13.
    rows.reserve(rows.size() + 5 * members.size());
    for (const PivotItem& item : members) {
        const std::string dimension = bracket(item.table_name);
        const std::string column = bracket(item.name);
        append_level_rows(rows, dimension, column, "[(All)]", 3);
        append_level_rows(rows, dimension, column, column, 2);
    }
    return rows;
}

}  // namespace

std::vector<Record> measure_groups(XMLABackend& backend, const Restrictions&) {
    std::vector<Record> rows;
    for (const std::string& table : backend.get_tables()) {
        rows.push_back({{"CATALOG_NAME", text(CATALOG_NAME)},
                        {"CUBE_NAME", text(CUBE_NAME)},
                        {"MEASUREGROUP_NAME", table},
                        {"IS_WRITE_ENABLED", text("false")},
                        {"MEASUREGROUP_CAPTION", table}});
    }
    return rows;
}

std::vector<Record> measure_group_dimensions(XMLABackend& backend, const Restrictions&) {
    std::vector<Record> rows;
    for (const std::string& table : backend.get_tables()) {
        const std::string dimension = bracket(table);
        // A table's group is joined to that table's own dimension and to no other: three tables
        // give three rows, not nine. The granularity names a row number column below the
        // dimension.
        rows.push_back({{"CATALOG_NAME", text(CATALOG_NAME)},
                        {"CUBE_NAME", text(CUBE_NAME)},
                        {"MEASUREGROUP_NAME", table},
                        {"MEASUREGROUP_CARDINALITY", text("ONE")},
                        {"DIMENSION_UNIQUE_NAME", dimension},
                        {"DIMENSION_CARDINALITY", text("ONE")},
                        {"DIMENSION_IS_VISIBLE", text("true")},
                        {"DIMENSION_IS_FACT_DIMENSION", text("true")},
                        {"DIMENSION_GRANULARITY",
                         dimension + ".[RowNumber-2662979B-1795-4F74-8F37-6A1BA8059B61]"}});
    }
    return rows;
}

std::vector<Record> measures(XMLABackend& backend, const Restrictions&) {
    std::vector<Record> rows;
    // Has to stay the first row, since the member lookup gives this measure place 0 and counts the
    // others from 1. It is invisible, and its expression is the constant 1.
    rows.push_back(measure_row(text(k_default_measure), "[Measures].[__Default measure]", 127,
                               std::string("1"), false));
    for (const auto& [key, measure] : backend.get_measures()) {
        rows.push_back(measure_row(measure.mdx_name, "[Measures]." + bracket(measure.mdx_name), 0,
                                   measure.expression, true));
    }
    return rows;
}

std::vector<Record> members(XMLABackend& backend, const Restrictions& restrictions) {
    // Both restrictions are fetched before either value is looked at, so a missing TREE_OP is
    // reported even when the member's name is empty.
    const std::optional<std::string> member =
        member_restriction(restrictions, "MEMBER_UNIQUE_NAME").value();
    const std::optional<std::string> tree_op_text =
        member_restriction(restrictions, "TREE_OP").value();
    if (!tree_op_text) throw util::ValueError("The restriction TREE_OP is empty");
    const util::Checked<std::int64_t> tree_op = util::parse_int(*tree_op_text);
    if (!tree_op) {
        throw util::ValueError("The restriction TREE_OP is no integer: " +
                               util::py_repr(*tree_op_text));
    }
    // Only the member itself (TREE_OP 8) is served, and that is settled before the backend is
    // asked.
    if (tree_op.value() != 8) {
        // An XMLAError keeps its code, so the client gets "11" for a tree operation that is a
        // number but not served.
        throw XMLAError(
            "Unsupported TREE_OP for MDSCHEMA_MEMBERS: " + std::to_string(tree_op.value()), "11");
    }
    std::vector<Record> rows;
    // Comes after the checks on TREE_OP, so a bad tree operation is an error even without a member
    // name.
    if (!member) return rows;
    for (const PivotItem& item : backend.get_members()) {
        const std::string dimension = bracket(item.table_name);
        const std::string hierarchy = dimension + "." + bracket(item.name);
        std::string all = hierarchy + ".[All]";
        // The whole text is compared, case included. For the item City of Sales only
        // [Sales].[City].[All] matches; the hierarchy's name alone or a single city does not.
        if (all != *member) continue;
        rows.push_back(member_row({.dimension = dimension,
                                   .hierarchy = hierarchy,
                                   .level = hierarchy + ".[(All)]",
                                   .ordinal = 0,
                                   .name = "All",
                                   .unique_name = std::move(all),
                                   .type = 2,
                                   .children = 1,
                                   .key = "0"}));
    }
    // Measures are asked for only when no all member matched. If they have none either, the answer
    // is empty and not a fault.
    if (rows.empty()) {
        if (std::optional<Record> row = measure_member(backend, *member))
            rows.push_back(std::move(*row));
    }
    return rows;
}

std::vector<Record> properties(XMLABackend& backend, const Restrictions& restrictions) {
    // Tested first, so a request that passes both tests gets the cell properties alone; one that
    // passes neither gets no rows.
    if (restrictions.check_bit("PROPERTY_TYPE", 2)) return cell_property_rows();
    if (!restrictions.check_bit("PROPERTY_TYPE", 4)) return {};
    // With a hierarchy given, the rows are made from its name alone and the backend is not asked,
    // so a name it does not know is answered like any other.
    if (const Restriction* hierarchy = restrictions["HIERARCHY_UNIQUE_NAME"]) {
        const std::optional<std::string> value = hierarchy->value();
        if (!value) throw util::ValueError("The restriction HIERARCHY_UNIQUE_NAME is empty");
        const std::size_t split = value->find("].[");
        // The separator is what tells a hierarchy from a bare dimension: "[Sales]" alone ends
        // here.
        if (split == std::string::npos) {
            throw util::ValueError("The restriction HIERARCHY_UNIQUE_NAME names no hierarchy: " +
                                   util::py_repr(*value));
        }
        // [t].[c] gives the dimension [t] and the hierarchy [c]; pieces after a further "].["
        // are not used.
        const std::size_t next = value->find("].[", split + 3);
        // The split stands on the dimension's closing bracket, which is therefore put back. For
        // "[Sales].[City]" it is 6, and "[Sales" becomes "[Sales]".
        const std::string dimension = value->substr(0, split) + "]";
        const std::string column =
            "[" + value->substr(split + 3,
                                next == std::string::npos ? std::string::npos : next - split - 3);
        std::vector<Record> rows;
        append_level_rows(rows, dimension, column, "[(All)]", 3);
        append_level_rows(rows, dimension, column, column, 2);
        return rows;
    }
    // Without a hierarchy the rows of all levels are built first and then narrowed by
    // PROPERTY_NAME.
    return restrictions.filter_check(member_property_rows(backend), {"PROPERTY_NAME"});
}

}  // namespace vexa::xmla::schema_rows
