// The rowsets of the cube's shape: the one cube, its dimensions (the measures, then one per
// table), hierarchies (the measures, then one per member item) and levels (the measures level,
// then an all level and a column level per member item). None of them narrows its rows by the
// request's restrictions: a client gets the whole cube whatever it restricts.

#include "xmla/backend.hpp"
#include "xmla/common.hpp"
#include "xmla/restrictions.hpp"
#include "xmla/schema_rows.hpp"

namespace vexa::xmla::schema_rows {

namespace {

// Turns the backend's table list and member items into rows that a client ties together by their
// unique names. A table T gives the dimension [T], a member item C of it the hierarchy [T].[C],
// and that hierarchy the levels [T].[C].[(All)] and [T].[C].[C]. Each operation puts these names
// together for itself, so a change of their form has to be made in all of them and in the member
// and property rowsets too. The measures come first wherever there is a list; the cube's own row
// asks the backend nothing. No state is kept between calls, so the operations may run in any
// order.
std::string text(std::string_view value) { return std::string(value); }

}  // namespace

std::vector<Record> cubes(XMLABackend&, const Restrictions&) {
    Record row = {{"CATALOG_NAME", text(CATALOG_NAME)},
                  {"CUBE_NAME", text(CUBE_NAME)},
                  {"CUBE_TYPE", text("CUBE")}};
    // Columns go into a row in their answer order, which is why the two times are appended here,
    // between the first list and the rest. Each takes its own call of xml_now while the row is
    // built.
    row.emplace_back("LAST_SCHEMA_UPDATE", xml_now());
    row.emplace_back("LAST_DATA_UPDATE", xml_now());
    row.insert(row.end(), {{"DESCRIPTION", text("MDX Result")},
                           {"IS_DRILLTHROUGH_ENABLED", text("true")},
                           {"IS_LINKABLE", text("false")},
                           {"IS_WRITE_ENABLED", text("false")},
                           {"IS_SQL_ENABLED", text("false")},
                           {"CUBE_CAPTION", text("Model")},
                           {"CUBE_SOURCE", std::int64_t{1}},
                           {"PREFERRED_QUERY_PATTERNS", std::int64_t{3}}});
    return {std::move(row)};
}

std::vector<Record> dimensions(XMLABackend& backend, const Restrictions&) {
    const std::vector<std::string>& tables = backend.get_tables();
    std::vector<Record> rows;
    rows.reserve(tables.size() + 1);
    // Fills in what the measures and the tables have in common. The plain name serves as name,
    // caption and master name, and the bracketed one also as the default hierarchy, so callers
    // pass both forms.
    const auto row = [&](const std::string& name, const std::string& unique, std::int64_t ordinal,
                         std::int64_t type) {
        rows.push_back({{"CATALOG_NAME", text(CATALOG_NAME)},
                        {"CUBE_NAME", text(CUBE_NAME)},
                        {"DIMENSION_NAME", name},
                        {"DIMENSION_UNIQUE_NAME", unique},
                        {"DIMENSION_CAPTION", name},
                        {"DIMENSION_ORDINAL", ordinal},
                        {"DIMENSION_TYPE", type},
                        {"DIMENSION_CARDINALITY", std::int64_t{100}},
                        {"DEFAULT_HIERARCHY", unique},
                        {"IS_VIRTUAL", text("false")},
                        {"IS_READWRITE", text("false")},
                        {"DIMENSION_UNIQUE_SETTINGS", std::int64_t{1}},
                        {"DIMENSION_MASTER_NAME", name},
                        {"DIMENSION_IS_VISIBLE", text("true")}});
    };
    // The measures are no table of the backend, so their row is written by hand. They take ordinal
    // 1 and type 2, where the tables have type 3; without tables this is the whole answer.
    row("Measures", "[Measures]", 1, 2);
    // Tables are numbered after the measures in the backend's order: for Sales and Date, [Sales]
    // gets 2 and [Date] gets 3.
    std::int64_t ordinal = 2;
    for (const std::string& table : tables) row(table, bracket(table), ordinal++, 3);
    return rows;
}

std::vector<Record> hierarchies(XMLABackend& backend, const Restrictions&) {
    const std::vector<PivotItem>& members = backend.get_members();
    std::vector<Record> rows;
    rows.reserve(members.size() + 1);
    // The measures hierarchy has no all member; every other one has its [All].
    const auto row = [&](std::string dimension, const std::string& name, const std::string& unique,
                         std::int64_t type, const std::string& default_member,
                         std::optional<std::string> all_member, std::int64_t ordinal,
                         std::int64_t origin, std::int64_t grouping) {
        Record r = {{"CATALOG_NAME", text(CATALOG_NAME)},
                    {"CUBE_NAME", text(CUBE_NAME)},
                    {"DIMENSION_UNIQUE_NAME", std::move(dimension)},
                    {"HIERARCHY_NAME", name},
                    {"HIERARCHY_UNIQUE_NAME", unique},
                    {"HIERARCHY_CAPTION", name},
                    {"DIMENSION_TYPE", type},
                    {"HIERARCHY_CARDINALITY", std::int64_t{0}},
                    {"DEFAULT_MEMBER", default_member}};
        // A hierarchy without an all member gets no ALL_MEMBER column, not an empty one. The test
        // stands here because the column's place is between DEFAULT_MEMBER and STRUCTURE.
        if (all_member) r.emplace_back("ALL_MEMBER", std::move(*all_member));
        r.insert(r.end(), {{"STRUCTURE", std::int64_t{0}},
                           {"IS_VIRTUAL", text("false")},
                           {"IS_READWRITE", text("false")},
                           {"DIMENSION_UNIQUE_SETTINGS", std::int64_t{1}},
                           {"DIMENSION_IS_VISIBLE", text("true")},
                           {"HIERARCHY_ORDINAL", ordinal},
                           {"DIMENSION_IS_SHARED", text("true")},
                           {"HIERARCHY_IS_VISIBLE", text("true")},
                           {"HIERARCHY_ORIGIN", origin},
                           {"INSTANCE_SELECTION", std::int64_t{0}},
                           {"GROUPING_BEHAVIOR", grouping},
                           {"STRUCTURE_TYPE", text("Natural")}});
        rows.push_back(std::move(r));
    };
    // The default member must be spelled as the measures rowset spells its hidden first measure. A
    // client that looks this name up through MDSCHEMA_MEMBERS then finds its row.
    row("[Measures]", "Measures", "[Measures]", 2, "[Measures].[__Default measure]", std::nullopt,
        1, 6, 2);
    // The count runs on over all tables and does not start again at each one: the third member
    // item has ordinal 4, whichever table it belongs to.
    std::int64_t ordinal = 2;
    for (const PivotItem& item : members) {
        // For the item City of table Sales this gives [Sales].[City] and the all member
        // [Sales].[City].[All]. MDSCHEMA_MEMBERS builds the same text and compares it exactly with
        // what the client asks for, so the two must stay alike.
        const std::string hierarchy = bracket(item.table_name) + "." + bracket(item.name);
        const std::string all = hierarchy + ".[All]";
        // The all member is also the default member, so a hierarchy nobody has filtered stands for
        // all its values.
        row(bracket(item.table_name), item.name, hierarchy, 3, all, all, ordinal++, 2, 1);
    }
    return rows;
}

namespace {

// One level of MDSCHEMA_LEVELS; the optional texts are left out when none.
struct LevelRow {
    std::string dimension;
    std::string hierarchy;
    std::string name;
    std::string unique_name;
    // Depth within the hierarchy, from 0: the all level and the measures level are 0, a column
    // level is 1 because it lies below its all level.
    std::int64_t number;
    // 1 marks the all level; the measures level and the column levels have 0.
    std::int64_t type;
    std::optional<std::string> ordering;
    // Type code of the level's values: 3 for the all level, 130 for the measures level and the
    // column levels.
    std::int64_t db_type;
    //! The column's reference [$table].[column] of a column level, from which its three
    //! expressions are made.
    std::optional<std::string> reference;
    std::optional<std::string> attribute_hierarchy;
    // 6 for the measures level and 2 for the levels of member items, the same values as
    // HIERARCHY_ORIGIN of their hierarchies.
    std::int64_t origin;
};

// Takes the level by value so that its texts can be moved into the row. The name is needed twice:
// LEVEL_NAME copies it and LEVEL_CAPTION, further down, moves it. A braced list is evaluated from
// left to right, so the copy is made first; with the two columns exchanged LEVEL_NAME could come
// out empty.
Record level_row(LevelRow l) {
    Record row = {{"CATALOG_NAME", text(CATALOG_NAME)},
                  {"CUBE_NAME", text(CUBE_NAME)},
                  {"DIMENSION_UNIQUE_NAME", std::move(l.dimension)},
                  {"HIERARCHY_UNIQUE_NAME", std::move(l.hierarchy)},
                  {"LEVEL_NAME", l.name},
                  {"LEVEL_UNIQUE_NAME", std::move(l.unique_name)},
                  {"LEVEL_CAPTION", std::move(l.name)},
                  {"LEVEL_NUMBER", l.number},
                  {"LEVEL_CARDINALITY", std::int64_t{0}},
                  {"LEVEL_TYPE", l.type},
                  {"CUSTOM_ROLLUP_SETTINGS", std::int64_t{0}},
                  {"LEVEL_UNIQUE_SETTINGS", std::int64_t{0}},
                  {"LEVEL_IS_VISIBLE", text("true")}};
    if (l.ordering) row.emplace_back("LEVEL_ORDERING_PROPERTY", std::move(*l.ordering));
    row.emplace_back("LEVEL_DBTYPE", l.db_type);
    // The three expressions come together or not at all. The reference [$Sales].[City] gives NAME(
    // [$Sales].[City] ), and KEY and UNIQUENAME wrap the same text.
    if (l.reference) {
        // The blanks inside the parentheses belong to the expressions.
        row.emplace_back("LEVEL_NAME_SQL_COLUMN_NAME", "NAME( " + *l.reference + " )");
        row.emplace_back("LEVEL_KEY_SQL_COLUMN_NAME", "KEY( " + *l.reference + " )");
        row.emplace_back("LEVEL_UNIQUE_NAME_SQL_COLUMN_NAME", "UNIQUENAME( " + *l.reference + " )");
    }
    if (l.attribute_hierarchy)
        row.emplace_back("LEVEL_ATTRIBUTE_HIERARCHY_NAME", std::move(*l.attribute_hierarchy));
    row.emplace_back("LEVEL_KEY_CARDINALITY", std::int64_t{1});
    row.emplace_back("LEVEL_ORIGIN", l.origin);
    return row;
}

}  // namespace

std::vector<Record> levels(XMLABackend& backend, const Restrictions&) {
    std::vector<Record> rows;
    // Designated initializers have to follow the declaration order of LevelRow, so moving a field
    // there means moving it in all three calls here.
    rows.push_back(level_row({.dimension = "[Measures]",
                              .hierarchy = "[Measures]",
                              .name = "MeasuresLevel",
                              .unique_name = "[Measures].[MeasuresLevel]",
                              .number = 0,
                              .type = 0,
                              .ordering = std::nullopt,
                              .db_type = 130,
                              .reference = std::nullopt,
                              .attribute_hierarchy = "Measures",
                              .origin = 6}));
    const std::vector<PivotItem>& members = backend.get_members();
    // Two levels per member item and the measures level: three items give seven rows.
    rows.reserve(2 * members.size() + 1);
    for (const PivotItem& item : members) {
        const std::string dimension = bracket(item.table_name);
        const std::string column = bracket(item.name);
        const std::string hierarchy = dimension + "." + column;
        // The level is named (All) with parentheses, its single member All without them. Both
        // names appear in other rowsets, [(All)] as LEVEL_UNIQUE_NAME and [All] as the member, and
        // must not be mixed up.
        rows.push_back(level_row({.dimension = dimension,
                                  .hierarchy = hierarchy,
                                  .name = "(All)",
                                  .unique_name = hierarchy + ".[(All)]",
                                  .number = 0,
                                  .type = 1,
                                  .ordering = "(All)",
                                  .db_type = 3,
                                  .reference = std::nullopt,
                                  .attribute_hierarchy = std::nullopt,
                                  .origin = 2}));
        // The level repeats the column's name below its hierarchy, as in [Sales].[City].[City].
        // Its reference starts again from the plain table name, because the $ goes inside the
        // bracket: [$Sales].[City].
        rows.push_back(level_row({.dimension = dimension,
                                  .hierarchy = hierarchy,
                                  .name = item.name,
                                  .unique_name = hierarchy + "." + column,
                                  .number = 1,
                                  .type = 0,
                                  .ordering = item.name,
                                  .db_type = 130,
                                  .reference = "[$" + item.table_name + "]." + column,
                                  .attribute_hierarchy = item.name,
                                  .origin = 2}));
    }
    return rows;
}

}  // namespace vexa::xmla::schema_rows
