// A rowset of many rows written two ways: by the streaming rowset writer inside the SOAP
// envelope, drained in answer-sized pieces, and as a libxml2 tree of the same elements saved
// with xmlSaveToBuffer (ASCII, format, no declaration). Both produce the same bytes. Counters:
// rows per second, and the most bytes held at once besides the input rows (the writer's pending
// piece, or the tree's nodes plus the saved text).
//
//   build-release-bench/bin/bench_xmla_writer

#include <benchmark/benchmark.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "data/result_writer.hpp"
#include "util/text_forms.hpp"
#include "xmla/common.hpp"
#include "xmla/rowset.hpp"

namespace {

namespace xmla = vexa::xmla;

// Each record mixes the scalar kinds a rowset holds: strings, integers, a boolean and a double.
// The Cyrillic caption makes both writers escape non-ASCII text, and the & in the unique name
// needs escaping too: i = 5 gives [sales].[region].&[5], saved with &amp;.
std::vector<xmla::Record> make_rows(std::int64_t count) {
    std::vector<xmla::Record> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        rows.push_back({{"CATALOG_NAME", std::string("VEXA")},
                        {"CUBE_NAME", std::string("Model")},
                        {"MEMBER_UNIQUE_NAME", "[sales].[region].&[" + std::to_string(i) + "]"},
                        {"MEMBER_CAPTION", std::string("Регион ") + std::to_string(i)},
                        {"LEVEL_NUMBER", std::int64_t{1}},
                        {"CHILDREN_CARDINALITY", i},
                        {"IS_DATAMEMBER", false},
                        {"AMOUNT", static_cast<double>(i) * 1.5}});
    }
    return rows;
}

// Counts what the whole process has in use in malloc's arenas, so a reading means something only
// as a difference from an earlier one.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void streaming(benchmark::State& state) {
    std::size_t largest_piece = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        // The rows are moved into the writer below, so each iteration needs a fresh set, built
        // with the clock stopped.
        state.PauseTiming();
        std::vector<xmla::Record> rows = make_rows(state.range(0));
        state.ResumeTiming();
        // Read once the rows exist, which keeps the input out of the difference.
        const std::size_t before = heap_in_use();
        std::size_t peak = before;
        const std::unique_ptr<vexa::data::ResultWriter> source =
            xmla::soap_writer(std::nullopt, xmla::rowset_response(std::nullopt, std::move(rows)));
        std::string piece;
        std::size_t total = 0;
        // The condition is tested after the body, so text delivered by the call that returns false
        // is still counted. Clearing comes last because the piece's size must be read first.
        for (bool more = true; more; piece.clear()) {
            more = source->next(piece);
            total += piece.size();
            largest_piece = std::max(largest_piece, piece.size());
            peak = std::max(peak, heap_in_use());
        }
        // The sizes are unsigned, so a plain subtraction could wrap. The counter keeps the last
        // iteration's figure, while largest_piece spans all iterations.
        held = peak > before ? peak - before : 0;
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["largest_piece_bytes"] = static_cast<double>(largest_piece);
    state.counters["peak_extra_heap_bytes"] = static_cast<double>(held);
}

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

void add_text(xmlNodePtr row, const char* name, const std::string& text) {
    xmlNodePtr e = xmlNewDocNode(row->doc, nullptr, x(name), nullptr);
    // The text goes in as a node of its own because xmlNewDocNode reads its content argument as
    // markup, where a bare & would start an entity reference. The tree owns both nodes once they
    // are added.
    xmlAddChild(e, xmlNewDocText(row->doc, x(text.c_str())));
    xmlAddChild(row, e);
}

void dom(benchmark::State& state) {
    std::size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<xmla::Record> rows = make_rows(state.range(0));
        state.ResumeTiming();
        const std::size_t before = heap_in_use();
        xmlDocPtr doc = xmlNewDoc(x("1.0"));
        xmlNodePtr envelope = xmlNewDocNode(doc, nullptr, x("Envelope"), nullptr);
        xmlDocSetRootElement(doc, envelope);
        // A namespace declaration hangs on an existing node, so the envelope is created bare and
        // given its prefix afterwards. Body reuses the same pointer and needs no second
        // declaration.
        xmlNsPtr soap =
            xmlNewNs(envelope, x("http://schemas.xmlsoap.org/soap/envelope/"), x("soap"));
        xmlSetNs(envelope, soap);
        xmlNodePtr body = xmlNewDocNode(doc, soap, x("Body"), nullptr);
        xmlAddChild(envelope, body);
        xmlNodePtr root = xmlNewDocNode(doc, nullptr, x("root"), nullptr);
        xmlAddChild(body, root);
        // A null prefix declares the default namespace, which the unprefixed row and field
        // elements fall under when the saved text is read.
        xmlSetNs(root, xmlNewNs(root, x("urn:schemas-microsoft-com:xml-analysis:rowset"), nullptr));
        for (const auto& [prefix, uri] : xmla::response_nsmap())
            xmlNewNs(root, x(uri.c_str()), x(prefix.c_str()));
        for (const xmla::Record& record : rows) {
            xmlNodePtr row = xmlNewDocNode(doc, nullptr, x("row"), nullptr);
            xmlAddChild(root, row);
            for (const auto& [name, value] : record) {
                add_text(row, name.c_str(), xmla::scalar_text(std::get<xmla::Scalar>(value.value)));
            }
        }
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
        xmlSaveTree(save, envelope);
        // Closing flushes the output into the buffer, so it must precede reading the length.
        xmlSaveClose(save);
        // Sampled while the tree and the saved text are both alive; after the frees below the peak
        // would be lost.
        const std::size_t peak = heap_in_use();
        held = peak > before ? peak - before : 0;
        benchmark::DoNotOptimize(xmlBufferLength(buffer));
        xmlBufferFree(buffer);
        xmlFreeDoc(doc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["peak_extra_heap_bytes"] = static_cast<double>(held);
}

// Two sizes ten times apart show whether the extra heap grows with the row count.
BENCHMARK(streaming)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(dom)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
