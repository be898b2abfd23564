/*
 * Answers one Execute request by routing its statement to the backend and shaping what comes back.
 * exec picks the MDX or the tabular path and wraps the inner answer. exec_mdx parses into
 * mdx_query_, which the helpers for drillthrough, child count and cell ordinals then read, so they
 * may run only after it. The grid paths fill data_, and sometimes axis_ext_all_, and end in
 * generate_response, which moves data_ out; the rowset paths bypass both fields.
 */
#include "xmla/execute_handler.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "console.hpp"
#include "logger_conf.hpp"
#include "mdxparse/parse.hpp"
#include "models/user_var.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/main.hpp"
#include "xmla/mdx_utils.hpp"
#include "xmla/rowset_answer.hpp"
#include "xmla/schema.hpp"
#include "xmla/shaping.hpp"

namespace vexa::xmla {

namespace {

constexpr std::string_view k_reload = "REFRESH CUBE [Model]";

NamespaceMap execute_response_namespaces() {
    const std::string base(as_base);
    return {{"", std::string(main_ns)},
            {"ddl2", base + "2003/engine/2"},
            {"ddl2_2", base + "2003/engine/2/2"},
            {"ddl100_100", base + "2008/engine/100/100"}};
}

// Conversion for answers that must carry data: a backend that returns no batch is an error here,
// while a batch with zero rows still gives a frame.
Frame required_frame(const std::optional<data::Batch>& batch) {
    if (!batch) throw util::ValueError("The OLAP backend answered no data");
    return frame_of(*batch);
}

// The reference points into query.columns, so it is good only until that vector is changed.
const mdxparse::Item& first_column_item(const mdxparse::Query& query, std::string_view kind) {
    if (query.columns.empty()) {
        throw util::ValueError("A " + std::string(kind) + " query needs an item on columns");
    }
    return query.columns.front();
}

// All three conditions count: with two measures in the query, or a second item beside the measure,
// the axis stays in the answer.
bool is_only_measure(const std::vector<mdxparse::Item>& axis, const mdxparse::Query& query) {
    return axis.size() == 1 && query.measures.size() == 1 && axis.front().table == "Measures";
}

// An unknown count becomes a missing cell and not a zero.
Cell count_cell(const std::optional<std::int64_t>& count) { return count ? Cell(*count) : Cell(); }

}  // namespace

ContentPtr empty_result() {
    return nested({{.name = "root", .namespaces = {{"", std::string(empty_ns)}}}}, nullptr);
}

// A text of nothing but white space gives an empty string; trailing white space is kept.
std::string strip_leading_xml_space(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

ExecuteHandler::ExecuteHandler(XMLABackend& backend, MemberPropertyType property_type)
    : backend_(backend), property_type_(std::move(property_type)) {}

ContentPtr ExecuteHandler::exec(const xml::Element& content, models::MDFormat statement_format) {
    debug_log("Execute exec:");
    const std::optional<xml::Element> command = content.child("Command");
    if (!command) throw util::ValueError("The Execute request has no Command");
    // A missing Statement and one with zero-length text both end in the empty result, without a
    // call to the backend.
    std::optional<std::string> text;
    if (const std::optional<xml::Element> statement = command->child("Statement"))
        text = statement->text();
    ContentPtr inner;
    if (text && !text->empty()) {
        inner = statement_format == models::MDFormat::Multidimensional ? exec_mdx(*text)
                                                                       : exec_dax(*text);
    } else {
        debug_log("Empty Execute");
        inner = empty_result();
    }
    // The levels are listed from the outside in: ExecuteResponse holds return, which holds the
    // inner answer.
    return nested({{.name = "ExecuteResponse", .namespaces = execute_response_namespaces()},
                   {.name = "return", .namespaces = {{"", std::string(main_ns)}}}},
                  std::move(inner));
}

ContentPtr ExecuteHandler::exec_mdx(const std::string& mdx_string) {
    print_line(mdx_string);
    debug_log(mdx_string);
    std::string text = models::user_var::calculate(mdx_string);
    debug_log(text);
    // Stripping follows the substitution, so white space at the front of the substituted text goes
    // too. The reload comparison below needs this, as it matches the whole text exactly.
    text = strip_leading_xml_space(text);
    if (text == k_reload) {
        print_line("REFRESH CUBE");
        backend_.update_meta(true);
        return empty_result();
    }
    try {
        mdx_query_ = mdxparse::parse(text);
    } catch (const std::out_of_range&) {
        // The one refusal of the parser: a MAXROWS number beyond 32 bits.
        throw XMLAError("The MAXROWS number of a drillthrough must lie between 0 and " +
                            std::to_string(std::numeric_limits<std::int32_t>::max()),
                        "13");
    }
    debug_log(mdx_query_.to_string());
    // The parser reports most bad statements through this flag and not by throwing, so it is
    // tested before any other field of the query is relied on.
    if (!mdx_query_.parsed_ok) {
        error_log("MDX parsing failed");
        throw XMLAError("MDX parsing failed", "404");
    }
    if (mdx_query_.query_type == mdxparse::Query::DRILLTHROUGH) return exec_drill_through();
    if (mdx_query_.query_type == mdxparse::Query::CHILD_COUNT) return exec_child_count();
    // This applies only when CELL_ORDINAL is the sole cell property; listed together with others,
    // the statement goes on as an ordinary data query.
    if (mdx_query_.cell_property.size() == 1 && mdx_query_.cell_property[0] == "CELL_ORDINAL")
        return exec_cell_ordinal(text);
    // A single measure standing alone on an axis makes no axis of the answer.
    if (is_only_measure(mdx_query_.columns, mdx_query_)) mdx_query_.columns.clear();
    if (is_only_measure(mdx_query_.rows, mdx_query_)) mdx_query_.rows.clear();
    // The listed members are taken before the backend is asked, and keep_listed applies them to
    // the frame that comes back.
    const std::vector<ListedMembers> listed = take_listed_members(mdx_query_);
    // The backend's batch goes once it is a frame.
    Frame frame = keep_listed(answer_frame(backend_.get_data(mdx_query_)), listed);
    data_ = parse_data(mdx_query_, std::move(frame));
    // Shaping a large grid takes time, so a request cancelled during parse_data stops here before
    // the axes are worked on.
    util::throw_if_cancelled();
    fix_axes_na(data_);
    group_axes(data_);
    return generate_response();
}

ContentPtr ExecuteHandler::exec_cell_ordinal(const std::string& text) {
    if (mdx_query_.columns.size() > 1) {
        throw XMLAError("Unsupported query (axis dim > 1 for CELL_ORDINAL query): " + text, "11");
    }
    const mdxparse::Item& item = first_column_item(mdx_query_, "cell-ordinal");
    // Children win over the All member when an item asks for both. Only this branch fetches data;
    // the next one needs a count at most, and the last answers with an empty grid.
    if (item.include_children) {
        data_ = parse_data(mdx_query_, answer_frame(backend_.get_data(mdx_query_)));
    } else if (item.include_all) {
        data_ = Grid{.column_labels = {{Cell(std::string("All"))}},
                     .row_labels = {{Cell(std::int64_t{0})}},
                     .cells = {Cell(std::int64_t{0})}};
        // The cell itself stays 0; the count travels beside the grid, keyed by hierarchy name.
        // Without a count no entry is made.
        if (const std::optional<std::int64_t> count = backend_.get_count(item))
            axis_ext_all_.insert_or_assign(hierarchy_name(item.table, item.column), *count);
    } else {
        data_ = Grid{};
    }
    return generate_response();
}

ContentPtr ExecuteHandler::exec_drill_through() {
    return generate_rowset_response(required_frame(backend_.get_table_data(mdx_query_)));
}

ContentPtr ExecuteHandler::exec_dax(const std::string& query) {
    return generate_rowset_response(required_frame(backend_.exec_dax(query)));
}

// Builds a grid of one row, cChildren, whose first column is All with the child count. Labels and
// values grow in step, one cell per column: two value items and three listed values give six
// labels and six cells, the last five being 0.
ContentPtr ExecuteHandler::exec_child_count() {
    const mdxparse::Item& col = first_column_item(mdx_query_, "child-count");
    // The table and column are copied because col refers into mdx_query_.columns, which is
    // replaced further down.
    mdxparse::Item field;
    field.table = col.table;
    field.column = col.column;
    std::vector<Label> labels = {{Cell(std::string("All"))}};
    std::vector<Cell> values = {count_cell(backend_.get_count(field))};
    for (const mdxparse::Item& item : mdx_query_.columns) {
        if (!item.is_value) continue;
        labels.push_back({Cell(item.level)});
        values.emplace_back(std::int64_t{0});
    }
    // Only the first filter is used to ask for values; when the backend has none to give, the
    // columns gathered so far stand.
    if (!mdx_query_.filters.empty()) {
        const std::optional<std::vector<data::Value>> listed =
            backend_.get_values(field, mdx_query_.filters.front());
        if (listed) {
            for (const data::Value& value : *listed) {
                labels.push_back({cell_of(value)});
                values.emplace_back(std::int64_t{0});
            }
        }
    }
    mdxparse::Item measures;
    measures.table = "Measures";
    mdx_query_.rows.push_back(measures);
    // The query is rewritten to describe the grid just built, since generate_response reads the
    // axes from mdx_query_: the field on columns, Measures added to the rows.
    mdx_query_.columns = {field};
    debug_log(mdx_query_.to_string());
    data_ = Grid{.column_labels = std::move(labels),
                 .row_labels = {{Cell(std::string("cChildren"))}},
                 .cells = std::move(values)};
    return generate_response();
}

Frame ExecuteHandler::answer_frame(const std::optional<data::Batch>& batch) const {
    util::throw_if_cancelled();
    // Every row of the backend's frame is a cell of each measure at least: a frame beyond the
    // bound is refused before it is turned into cells.
    if (batch) {
        // A query without measures counts as having one: 1000 rows make 1000 cells, and with three
        // measures 3000. A missing batch skips the check and is refused by required_frame.
        check_answer_cells(batch->num_rows() * std::max<std::size_t>(mdx_query_.measures.size(), 1),
                           true);
    }
    return required_frame(batch);
}

// Moves data_ out, so each call needs a freshly filled grid.
ContentPtr ExecuteHandler::generate_response() {
    return xmla::generate_response(mdx_query_, std::move(data_), axis_ext_all_, property_type_);
}

std::optional<std::string> member_property_type(std::string_view name) {
    const std::optional<std::string_view> type = schema_members().field_type(name);
    if (!type) return std::nullopt;
    return std::string(*type);
}

// A new handler for each request keeps the parsed query, grid and counts of one statement from
// reaching another.
ContentPtr execute(const xml::Element& request, XMLABackend& backend, models::MDFormat format) {
    ExecuteHandler handler(backend, member_property_type);
    return handler.exec(request, format);
}

void register_execute_handler() { set_execute_handler(execute); }

}  // namespace vexa::xmla
