// Speed of mdxparse::parse on the statements a pivot table sends: the worked examples one by one,
// and statements of growing size with many members in braces (about 20 KB is a large pivot).
// Goal: well under 50 microseconds per worked example, and time linear in the length.

#include <benchmark/benchmark.h>

#include <string>

#include "mdxparse/parse.hpp"

namespace {

const char* const k_example_a =
    "SELECT NON EMPTY HIERARCHIZE({DRILLDOWNLEVEL({[Sales].[Region].[All]})}) DIMENSION "
    "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
    "{[Measures].[Amount]} ON ROWS FROM [Model] WHERE ([Date].[Year].&[2024]) CELL PROPERTIES "
    "VALUE, FORMAT_STRING";
const char* const k_example_a2 =
    "SELECT {[Measures].[Amount]} ON COLUMNS FROM (SELECT ({[Sales].[Region].&[North], "
    "[Sales].[Region].&[South]}) ON COLUMNS FROM [Model])";
const char* const k_example_b =
    "DRILLTHROUGH MAXROWS 1000 SELECT FROM [Model] WHERE ([Measures].[Amount], "
    "[Sales].[Region].&[North], [Date].[Year].&[2024])";
const char* const k_example_c =
    "SELECT {[Measures].[Amount]} ON COLUMNS, NON EMPTY HIERARCHIZE(FILTER("
    "{[Sales].[Region].[Region].MEMBERS}, ([Measures].[Amount] > 100))) ON ROWS FROM [Model]";
const char* const k_example_d =
    "SELECT {[Measures].[Amount]} ON COLUMNS, NON EMPTY HIERARCHIZE(FILTER("
    "{[Sales].[Region].[Region].MEMBERS}, (INSTR(1, "
    "[Sales].[Region].CURRENTMEMBER.MEMBER_CAPTION, \"no\") > 0))) ON ROWS FROM [Model]";
const char* const k_example_e =
    "SELECT {[Measures].[Amount]} ON COLUMNS, DRILLDOWNMEMBER({{DRILLDOWNLEVEL("
    "{[Sales].[Region].[All]})}}, {[Sales].[Region].&[North]}) ON ROWS FROM [Model]";

void parse_statement(benchmark::State& state, const char* statement) {
    const std::string text = statement;
    for (auto _ : state) {
        mdxparse::Query query = mdxparse::parse(text);
        benchmark::DoNotOptimize(query);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(parse_statement, example_A, k_example_a);
BENCHMARK_CAPTURE(parse_statement, example_A2, k_example_a2);
BENCHMARK_CAPTURE(parse_statement, example_B, k_example_b);
BENCHMARK_CAPTURE(parse_statement, example_C, k_example_c);
BENCHMARK_CAPTURE(parse_statement, example_D, k_example_d);
BENCHMARK_CAPTURE(parse_statement, example_E, k_example_e);

// A pivot with expanded members on rows and a report filter, grown to at least `bytes`: each
// step adds one member to the drill-down set and one to the subselect.
std::string pivot_of_size(std::size_t bytes) {
    std::string drilled;
    std::string selected;
    for (int i = 0; drilled.size() + selected.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        drilled.append(i == 0 ? "" : ",").append("[Product].[Category].&[Category ").append(n);
        drilled += "]";
        selected.append(i == 0 ? "" : ", ").append("[Date].[Month].&[").append(n).append("]");
    }
    return "SELECT NON EMPTY HIERARCHIZE({DRILLDOWNLEVEL({[Sales].[Region].[All]})}) "
           "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
           "HIERARCHIZE(DRILLDOWNMEMBER({{DRILLDOWNLEVEL({[Product].[Category].[All]})}}, {" +
           drilled + "})) ON ROWS FROM (SELECT ({" + selected +
           "}) ON COLUMNS FROM [Model]) WHERE ([Measures].[Amount]) CELL PROPERTIES VALUE";
}

void parse_pivot(benchmark::State& state) {
    const std::string text = pivot_of_size(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        mdxparse::Query query = mdxparse::parse(text);
        if (!query.parsed_ok) {
            state.SkipWithError("the pivot statement did not parse");
            break;
        }
        benchmark::DoNotOptimize(query);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

BENCHMARK(parse_pivot)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Arg(20'000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
