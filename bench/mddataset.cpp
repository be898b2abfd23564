// A pivot of N x N cells (rows by columns, one measure) shaped from a backend's flat frame and
// written as an MDDataSet two ways in one run: by the streaming road (the answer pulled through
// the SOAP envelope in answer-sized pieces) and by the same shaping followed by a libxml2 tree of
// the same elements saved with xmlSaveToBuffer. Counters: cells per second, bytes per second
// (answer bytes), and the most heap held at once besides the grid (the writer's pending piece
// and its axis tables, or the tree plus the saved text), sampled as the answer is pulled.
//
//   build-release-bench/bin/bench_mddataset

#include "xmla/mddataset.hpp"

#include <benchmark/benchmark.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "data/column.hpp"
#include "data/result_writer.hpp"
#include "xml/document.hpp"
#include "xmla/common.hpp"
#include "xmla/execute_xsds.hpp"
#include "xmla/mdx_utils.hpp"
#include "xmla/shaping.hpp"

namespace {

namespace xmla = vexa::xmla;
namespace data = vexa::data;

// Bytes handed out by malloc and not yet freed. mallinfo2 counts in size_t, where the older
// mallinfo has int fields that wrap on large heaps.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// One column, one row and one measure. Table and column joined by a dot must give the headers of
// pivot_frame, and build_tree repeats the same names in its hierarchies, so the three change
// together.
mdxparse::Query pivot_query() {
    mdxparse::Query q;
    mdxparse::Item column;
    column.table = "Date";
    column.column = "Day";
    mdxparse::Item row;
    row.table = "Sales";
    row.column = "Store";
    mdxparse::Item measure;
    measure.table = "Measures";
    measure.column = "Revenue";
    q.columns = {column};
    q.rows = {row};
    q.measures = {measure};
    // These two are what build_tree writes by hand as Value and FmtValue in each cell.
    q.cell_property = {"VALUE", "FORMATTED_VALUE"};
    q.col_dim_properties = {"PARENT_UNIQUE_NAME"};
    q.row_dim_properties = {"PARENT_UNIQUE_NAME"};
    return q;
}

// The backend's frame: every (day, store) pair once, the measure a float.
data::Batch pivot_frame(std::int64_t n) {
    data::Column days(data::make_type(data::TypeId::string));
    data::Column stores(data::make_type(data::TypeId::string));
    data::Column revenue(data::make_type(data::TypeId::float64));
    for (std::int64_t s = 0; s < n; ++s) {
        for (std::int64_t d = 0; d < n; ++d) {
            days.append_text("day " + std::to_string(d));
            // The Cyrillic prefix puts non-ASCII text through both roads.
            stores.append_text("Магазин " + std::to_string(s));
            // Each cell gets its own number, a multiple of a quarter and so exact in binary: with
            // n = 100, store 2 and day 3 hold 203 * 0.25 = 50.75.
            revenue.append(static_cast<double>(s * n + d) * 0.25);
        }
    }
    std::vector<data::Column> columns;
    columns.push_back(std::move(days));
    columns.push_back(std::move(stores));
    columns.push_back(std::move(revenue));
    // The names go by position, so their order has to follow the order of the columns pushed
    // above.
    return data::Batch::make({"Date.Day", "Sales.Store", "Revenue"}, std::move(columns));
}

// Both benchmarks call this inside the timed loop, so their times include the same shaping and
// differ by the writing alone.
xmla::Grid shaped(const mdxparse::Query& q, const data::Batch& batch) {
    xmla::Grid grid = xmla::parse_data(q, xmla::frame_of(batch));
    xmla::fix_axes_na(grid);
    xmla::group_axes(grid);
    return grid;
}

std::optional<std::string> members_type(std::string_view name) {
    if (name == "PARENT_UNIQUE_NAME") return "string";
    return std::nullopt;
}

// Takes the size and heap figures of the last iteration. The invariant rate multiplies the
// per-iteration value by the iterations and divides by the time, so an argument of 1000 counts
// 1,000,000 cells per pass.
void report(benchmark::State& state, std::size_t bytes, std::size_t held) {
    const auto cells = static_cast<double>(state.range(0) * state.range(0));
    state.counters["cells_per_second"] =
        benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_second"] = benchmark::Counter(
        static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["peak_extra_heap_bytes"] = static_cast<double>(held);
}

void streaming(benchmark::State& state) {
    const mdxparse::Query q = pivot_query();
    const data::Batch batch = pivot_frame(state.range(0));
    std::size_t bytes = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        xmla::Grid grid = shaped(q, batch);
        // Read once the grid exists, so the grid itself is not part of the extra heap.
        const std::size_t before = heap_in_use();
        std::size_t peak = before;
        const std::unique_ptr<vexa::data::ResultWriter> source = xmla::soap_writer(
            std::nullopt, xmla::generate_response(q, std::move(grid), {}, members_type));
        std::string piece;
        bytes = 0;
        // The size is added before the flag is tested, so text delivered together with the final
        // false still counts. The piece is cleared only after the heap was sampled, so the sample
        // includes it.
        for (bool more = true; more; piece.clear()) {
            more = source->next(piece);
            bytes += piece.size();
            peak = std::max(peak, heap_in_use());
        }
        held = peak > before ? peak - before : 0;
    }
    report(state, bytes, held);
}

// libxml2 takes UTF-8 as unsigned char. The pointer is borrowed, so a temporary string serves only
// within the same call; the setters used below copy the text.
const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

// Adds the text as a node of its own because the content argument of xmlNewDocNode is parsed for
// entity references, while a text node takes raw characters and is escaped on saving. A null text
// leaves the element empty.
xmlNodePtr add(xmlNodePtr parent, const char* name, const std::string* text = nullptr) {
    xmlNodePtr e = xmlNewDocNode(parent->doc, nullptr, x(name), nullptr);
    if (text) xmlAddChild(e, xmlNewDocText(parent->doc, x(*text)));
    xmlAddChild(parent, e);
    return e;
}

xmlNodePtr add(xmlNodePtr parent, const char* name, const std::string& text) {
    return add(parent, name, &text);
}

// The same document as a tree: what the streaming road writes, built node by node.
void build_tree(xmlNodePtr body, const mdxparse::Query& q, const xmla::Grid& grid,
                const xmlDoc* schema) {
    xmlDocPtr doc = body->doc;
    xmlNodePtr root = add(body, "root");
    xmlSetNs(root, xmlNewNs(root, x("urn:schemas-microsoft-com:xml-analysis:mddataset"), nullptr));
    xmlNsPtr xsi = nullptr;
    // The xsi namespace is kept for the type attribute of the cells, so these declarations have to
    // come before the cell loop.
    for (const auto& [prefix, uri] : xmla::response_nsmap()) {
        xmlNsPtr ns = xmlNewNs(root, x(uri), x(prefix));
        if (prefix == "xsi") xsi = ns;
    }
    // A deep copy, since the schema's nodes belong to another document that is freed separately.
    xmlAddChild(root, xmlDocCopyNode(xmlDocGetRootElement(schema), doc, 1));
    xmlNodePtr olap = add(root, "OlapInfo");
    xmlNodePtr cube = add(add(olap, "CubeInfo"), "Cube");
    add(cube, "CubeName", std::string("Model"));
    add(cube, "LastDataUpdate", xmla::xml_now());
    add(cube, "LastSchemaUpdate", xmla::xml_now());
    xmlNodePtr axes_info = add(olap, "AxesInfo");
    for (const auto* items : {&q.columns, &q.rows}) {
        xmlNodePtr info = add(axes_info, "AxisInfo");
        // The address tells which of the two lists this is, so the loop must go over pointers to
        // the lists and not over copies.
        xmlSetProp(info, x("name"), x(items == &q.columns ? "Axis0" : "Axis1"));
        xmlNodePtr hierarchy = add(info, "HierarchyInfo");
        xmlSetProp(hierarchy, x("name"), x(xmla::MdxNames(items->front()).hierarchy));
    }
    add(olap, "CellInfo");
    xmlNodePtr axes = add(root, "Axes");
    // Works on a copy because the grid is const. The first entry of each column label is dropped
    // so that labels[l][0] is the caption on both axes.
    const std::vector<xmla::Label> column_labels = [&] {
        std::vector<xmla::Label> labels = grid.column_labels;
        for (auto& l : labels) l.erase(l.begin());
        return labels;
    }();
    const std::vector<std::string> hierarchies = {"[Date].[Day]"};
    const std::vector<std::string> row_hierarchies = {"[Sales].[Store]"};
    for (int a = 0; a < 2; ++a) {
        const std::vector<xmla::Label>& labels = a == 0 ? column_labels : grid.row_labels;
        const mdxparse::Item& item = a == 0 ? q.columns[0] : q.rows[0];
        // Worked out once for the whole axis and then read per tuple; the second index is 0
        // because each axis has a single hierarchy.
        const auto display =
            xmla::display_infos(a == 0 ? hierarchies : row_hierarchies, labels, {});
        xmlNodePtr axis = add(axes, "Axis");
        xmlSetProp(axis, x("name"), x(a == 0 ? "Axis0" : "Axis1"));
        xmlNodePtr tuples = add(axis, "Tuples");
        for (std::size_t l = 0; l < labels.size(); ++l) {
            xmlNodePtr tuple = add(tuples, "Tuple");
            const std::string caption = xmla::cell_text(labels[l][0]);
            const xmla::MdxNames names(item, caption);
            xmlNodePtr member = add(tuple, "Member");
            xmlSetProp(member, x("Hierarchy"), x(names.hierarchy));
            add(member, "UName", names.unique);
            add(member, "Caption", caption);
            add(member, "LName", names.level);
            add(member, "LNum", std::string("1"));
            add(member, "DisplayInfo", std::to_string(display.at(l, 0)));
            add(member, "PARENT_UNIQUE_NAME", names.parent);
        }
    }
    xmlNodePtr cells = add(root, "CellData");
    for (std::size_t i = 0; i < grid.cells.size(); ++i) {
        xmlNodePtr cell = add(cells, "Cell");
        // The ordinal is the cell's index in the grid's flat list.
        xmlSetProp(cell, x("CellOrdinal"), x(std::to_string(i)));
        const std::string text = xmla::cell_text(grid.cells[i]);
        xmlNodePtr value = add(cell, "Value", text);
        xmlSetNsProp(value, xsi, x("type"), x("xsd:double"));
        add(cell, "FmtValue", text);
    }
}

void dom(benchmark::State& state) {
    const mdxparse::Query q = pivot_query();
    const data::Batch batch = pivot_frame(state.range(0));
    std::size_t bytes = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        const xmla::Grid grid = shaped(q, batch);
        // Taken before the schema is parsed, so the schema, the tree and the saved text all count
        // as extra heap.
        const std::size_t before = heap_in_use();
        const vexa::xml::Document schema = vexa::xml::parse_document(xmla::execute_xsd);
        xmlDocPtr doc = xmlNewDoc(x("1.0"));
        xmlNodePtr envelope = xmlNewDocNode(doc, nullptr, x("Envelope"), nullptr);
        // As the root, the envelope and what is added under it belong to the document, so one
        // xmlFreeDoc releases the tree.
        xmlDocSetRootElement(doc, envelope);
        xmlNsPtr soap =
            xmlNewNs(envelope, x("http://schemas.xmlsoap.org/soap/envelope/"), x("soap"));
        xmlSetNs(envelope, soap);
        xmlNodePtr body = xmlNewDocNode(doc, soap, x("Body"), nullptr);
        xmlAddChild(envelope, body);
        build_tree(body, q, grid, schema.get());
        xmlBufferPtr buffer = xmlBufferCreate();
        // With ASCII as the encoding, the Cyrillic captions are written as character references,
        // which makes them longer than in UTF-8.
        xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
        xmlSaveTree(save, envelope);
        // Closing flushes what the save context still holds; the buffer's length is complete only
        // after this.
        xmlSaveClose(save);
        // Sampled while the tree and its saved text are both alive, before either is freed.
        const std::size_t peak = heap_in_use();
        held = peak > before ? peak - before : 0;
        bytes = static_cast<std::size_t>(xmlBufferLength(buffer));
        xmlBufferFree(buffer);
        xmlFreeDoc(doc);
    }
    report(state, bytes, held);
}

// The arguments are n, so the pivots have 10,000 and 1,000,000 cells. UseRealTime bases the rates
// on wall time rather than CPU time, and the tree benchmark below must keep the same settings to
// stay comparable.
BENCHMARK(streaming)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dom)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
