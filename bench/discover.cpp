// Discover of a large cube in process, beside the rowset writer alone: MDSCHEMA_LEVELS and
// MDSCHEMA_PROPERTIES (PROPERTY_TYPE 4) for a backend of 2,000 member items (20 tables of 100
// columns), each answered whole (the request element parsed once beforehand, the answer drained
// inside its SOAP envelope in answer-sized pieces), and the same rows, made beforehand, written
// by rowset_response into the same envelope. The goal: the whole Discover costs at most twice
// the writing.
//
// Every Discover writes its request type to standard output, as the service does, so the figures
// go to a file:
//   build-release-bench/bin/bench_discover --benchmark_out=discover.txt
//       --benchmark_out_format=console > /dev/null   (one command line)

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "data/result_writer.hpp"
#include "xml/document.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"
#include "xmla/discover_handler.hpp"
#include "xmla/restrictions.hpp"
#include "xmla/rowset.hpp"
#include "xmla/schema.hpp"

namespace {

namespace xmla = vexa::xmla;

constexpr int k_tables = 20;
constexpr int k_columns = 100;

class WideBackend : public xmla::XMLABackend {
  public:
    WideBackend() : XMLABackend("bench") {
        for (int t = 0; t < k_tables; ++t) {
            const std::string table = "Table " + std::to_string(t);
            tables.push_back(table);
            for (int c = 0; c < k_columns; ++c)
                members.push_back({table, "Column " + std::to_string(c)});
        }
    }
};

WideBackend& backend() {
    static WideBackend instance;
    return instance;
}

vexa::xml::Document request(const std::string& type, const std::string& restrictions) {
    return vexa::xml::parse_document(
        "<Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><RequestType>" + type +
        "</RequestType><Restrictions><RestrictionList>" + restrictions +
        "</RestrictionList></Restrictions><Properties/></Discover>");
}

std::size_t drain(xmla::ContentPtr content) {
    const std::unique_ptr<vexa::data::ResultWriter> source =
        xmla::soap_writer(std::nullopt, std::move(content));
    std::string piece;
    std::size_t total = 0;
    for (bool more = true; more; piece.clear()) {
        more = source->next(piece);
        total += piece.size();
    }
    return total;
}

void whole_discover(benchmark::State& state, const std::string& type,
                    const std::string& restrictions) {
    const vexa::xml::Document doc = request(type, restrictions);
    std::size_t bytes = 0;
    std::size_t rows = 0;
    for (auto _ : state) bytes = drain(xmla::discover_exec(*doc.root(), backend()));
    const vexa::xml::Document again = request(type, restrictions);
    rows = xmla::find_schema(type)
               ->get_data(backend(), xmla::Restrictions(*again.root()->child("Restrictions")))
               .size();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["rows"] = static_cast<double>(rows);
}

void writer_alone(benchmark::State& state, const std::string& type,
                  const std::string& restrictions) {
    const vexa::xml::Document doc = request(type, restrictions);
    const xmla::SchemaBase& schema = *xmla::find_schema(type);
    const std::vector<xmla::Record> rows =
        schema.get_data(backend(), xmla::Restrictions(*doc.root()->child("Restrictions")));
    const std::string xsd = schema.get_xsd();
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<xmla::Record> copy = rows;
        state.ResumeTiming();
        bytes = drain(xmla::nested(
            {{.name = "DiscoverResponse", .namespaces = xmla::main_ns_map()}, {.name = "return"}},
            xmla::rowset_response(xsd, std::move(copy))));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["rows"] = static_cast<double>(rows.size());
}

const std::string k_member_properties = "<PROPERTY_TYPE>4</PROPERTY_TYPE>";

void levels_discover(benchmark::State& state) { whole_discover(state, "MDSCHEMA_LEVELS", ""); }
void levels_writer(benchmark::State& state) { writer_alone(state, "MDSCHEMA_LEVELS", ""); }
void properties_discover(benchmark::State& state) {
    whole_discover(state, "MDSCHEMA_PROPERTIES", k_member_properties);
}
void properties_writer(benchmark::State& state) {
    writer_alone(state, "MDSCHEMA_PROPERTIES", k_member_properties);
}

BENCHMARK(levels_discover)->Unit(benchmark::kMillisecond);
BENCHMARK(levels_writer)->Unit(benchmark::kMillisecond);
BENCHMARK(properties_discover)->Unit(benchmark::kMillisecond);
BENCHMARK(properties_writer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
