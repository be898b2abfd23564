// Statement -> text form: the exact dump of the record that parse() returns, for the worked
// pivot-table statements and the edge cases of the grammar. The text form shows every public
// field and the parse state left at the end, so each row pins down what the matcher did,
// including what failed alternatives left behind.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "mdxparse/parse.hpp"

namespace {

struct TextFormCase {
    const char* name;
    std::string_view statement;
    std::string_view expected;
};

// A statement that makes parse() throw is shown by the exception's type and message.
std::string render(std::string_view statement) {
    try {
        return mdxparse::parse(statement).to_string();
    } catch (const std::out_of_range& error) {
        return std::string("std::out_of_range: ") + error.what();
    }
}

// clang-format off
const TextFormCase k_cases[] = {
    {"example A: pivot data query with slicer and properties",
     "SELECT NON EMPTY HIERARCHIZE({DRILLDOWNLEVEL({[Sales].[Region].[All]})}) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY {[Measures].[Amount]} ON ROWS FROM [Model] WHERE ([Date].[Year].&[2024]) CELL PROPERTIES VALUE, FORMAT_STRING",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Sales, column = Region, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
rows:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = Date.Year&2024, exclude = 0
    mode: 0  operator: 
    values=2024

col dim props:
PARENT_UNIQUE_NAME
HIERARCHY_UNIQUE_NAME

row dim props:
PARENT_UNIQUE_NAME
HIERARCHY_UNIQUE_NAME

current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE, FORMAT_STRING
structure:


limit: 0

)"},
    {"example A2: report filter sent as a subselect",
     "SELECT {[Measures].[Amount]} ON COLUMNS FROM (SELECT ({[Sales].[Region].&[North], [Sales].[Region].&[South]}) ON COLUMNS FROM [Model])",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:

measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = Sales.Region&North, exclude = 0
    mode: 0  operator: 
    values=North,South

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"example B: drillthrough with MAXROWS",
     "DRILLTHROUGH MAXROWS 1000 SELECT FROM [Model] WHERE ([Measures].[Amount], [Sales].[Region].&[North], [Date].[Year].&[2024])",
     R"(parsed: true
query type: 3 DRILLTHROUGH
columns:

rows:

measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = Date.Year&2024, exclude = 0
    mode: 0  operator: 
    values=2024
  key = Sales.Region&North, exclude = 0
    mode: 0  operator: 
    values=North

col dim props:


row dim props:


current set:
number.&1000, Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 1000

)"},
    {"example C: value filter on rows",
     "SELECT {[Measures].[Amount]} ON COLUMNS, NON EMPTY HIERARCHIZE(FILTER({[Sales].[Region].[Region].MEMBERS}, ([Measures].[Amount] > 100))) ON ROWS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:
  table = Sales, column = Region, level = Region
    is_measure=0, is_value=0, include_all=0, include_children=1
measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = Measures.Amount, exclude = 0
    mode: 2  operator: >
    values=100

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"example D: label filter through INSTR",
     "SELECT {[Measures].[Amount]} ON COLUMNS, NON EMPTY HIERARCHIZE(FILTER({[Sales].[Region].[Region].MEMBERS}, (INSTR(1, [Sales].[Region].CURRENTMEMBER.MEMBER_CAPTION, \"no\") > 0))) ON ROWS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:
  table = Sales, column = Region, level = Region
    is_measure=0, is_value=0, include_all=0, include_children=1
measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = Sales.Region, exclude = 0
    mode: 1  operator: 
    values=no

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"example E: expanded member through DRILLDOWNMEMBER",
     "SELECT {[Measures].[Amount]} ON COLUMNS, DRILLDOWNMEMBER({{DRILLDOWNLEVEL({[Sales].[Region].[All]})}}, {[Sales].[Region].&[North]}) ON ROWS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:
  table = Sales, column = Region, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:
  key = Sales.Region&North, exclude = 0
    mode: 0  operator: 
    values=North

limit: 0

)"},
    {"example E with a leading minus: the structure excludes its values",
     "SELECT {[Measures].[Amount]} ON COLUMNS, DRILLDOWNMEMBER({{DRILLDOWNLEVEL({[Sales].[Region].[All]})}}, {-[Sales].[Region].&[North]}) ON ROWS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:
  table = Sales, column = Region, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:
  key = Sales.Region&North, exclude = 1
    mode: 0  operator: 
    values=North

limit: 0

)"},
    {"SELECT without axes against a lower-case cube name",
     "SELECT FROM [model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a blank before SELECT is not parsed",
     " SELECT FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"keywords, axis words and cube name in any case, no blanks needed",
     "select{[Measures].[Amount]}on columns from[MODEL]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:

measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"keywords match the start of a longer word",
     "SELECT NON EMPTYhierarchize({[T].[C].[All]})ON COLUMNSFROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = All
    is_measure=0, is_value=0, include_all=1, include_children=0
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"NON EMPTY with two spaces is no empty-handling word",
     "SELECT NON  EMPTY {[T].[C].[All]} ON COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"ON COLUMNS with two spaces is no axis name; the measure read stays",
     "SELECT {[Measures].[Amount]} ON  COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:
Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"text after a complete statement is ignored",
     "SELECT FROM [Model]; SELECT {[Measures].[Other]} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"another cube fails the statement after the axes were read",
     "SELECT {[Sales].[Region].[All]} ON COLUMNS, {[Measures].[Amount]} ON ROWS FROM [Cube]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:
  table = Sales, column = Region, level = All
    is_measure=0, is_value=0, include_all=1, include_children=0
rows:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
measures:
  table = Measures, column = Amount, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"each axis with DIMENSION PROPERTIES of its own, names as written",
     "SELECT {[T].[A].[All]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON COLUMNS, {[T].[B].[All]} DIMENSION PROPERTIES member_type, HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = A, level = All
    is_measure=0, is_value=0, include_all=1, include_children=0
rows:
  table = T, column = B, level = All
    is_measure=0, is_value=0, include_all=1, include_children=0
measures:


filters:


col dim props:
PARENT_UNIQUE_NAME

row dim props:
member_type
HIERARCHY_UNIQUE_NAME

current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"CELL PROPERTIES stop before the first unknown name",
     "SELECT FROM [Model] CELL PROPERTIES VALUE, formatted_value, BOGUS, FORE_COLOR",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE, formatted_value
structure:


limit: 0

)"},
    {"CELL PROPERTIES with an unknown first name are dropped",
     "SELECT FROM [Model] CELL PROPERTIES BOGUS",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"slicer key members group by column, in byte order of the column",
     "SELECT FROM [Model] WHERE ({[Sales].[Region].&[North], [Sales].[Region].&[South]}, [Date].[Year].[All], [Sales].[City].&[Oslo])",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:


filters:
  key = Sales.City&Oslo, exclude = 0
    mode: 0  operator: 
    values=Oslo
  key = Sales.Region&North, exclude = 0
    mode: 0  operator: 
    values=North,South

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a slicer that does not match is dropped; its measures stay",
     "SELECT FROM [Model] WHERE ([Measures].[A], [T].[C].&[x], BOGUS)",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:
Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a data query lists each measure once",
     "SELECT {[Measures].[A]} ON COLUMNS, {[Measures].[A], [Measures].[B]} ON ROWS FROM [Model] WHERE ([Measures].[A])",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = Measures, column = B, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:
Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"measures under Measures and measures are two measures",
     "SELECT {[Measures].[A], [measures].[A]} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
  table = measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:

measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"nested subselects with a slicer of their own",
     "SELECT {[Measures].[A]} ON COLUMNS FROM (SELECT {[T].[C].&[x]} ON COLUMNS, {[Measures].[B]} ON ROWS FROM (SELECT {[T].[D].&[y]} ON COLUMNS FROM [Model]) WHERE ([T].[E].&[z]))",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:

measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = Measures, column = B, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = T.C&x, exclude = 0
    mode: 0  operator: 
    values=x
  key = T.D&y, exclude = 0
    mode: 0  operator: 
    values=y
  key = T.E&z, exclude = 0
    mode: 0  operator: 
    values=z

col dim props:


row dim props:


current set:
Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"child-count query",
     "WITH MEMBER [Measures].cChildren AS 'AddCalculatedMembers([Sales].[Region].CurrentMember.Children).Count' SET FilteredMembers AS 'AddCalculatedMembers({[Sales].[Region].[All]})' SELECT {[Measures].cChildren} ON COLUMNS, AddCalculatedMembers(FilteredMembers) DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON ROWS FROM [Model]",
     R"(parsed: true
query type: 2 CHILD_COUNT
columns:
  table = Sales, column = Region, level = All
    is_measure=0, is_value=0, include_all=1, include_children=0
rows:

measures:


filters:


col dim props:


row dim props:
PARENT_UNIQUE_NAME

current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"drillthrough keeps repeated measures and has no limit without MAXROWS",
     "DRILLTHROUGH SELECT FROM [Model] WHERE ([Measures].[A], [Measures].[A])",
     R"(parsed: true
query type: 3 DRILLTHROUGH
columns:

rows:

measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:
Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"MAXROWS reads the leading digits; a RETURN list is ignored",
     "DRILLTHROUGH MAXROWS 12.5 SELECT FROM [Model] WHERE ([Sales].[Region].&[North]) RETURN [Sales].[Region]",
     R"(parsed: true
query type: 3 DRILLTHROUGH
columns:

rows:

measures:


filters:
  key = Sales.Region&North, exclude = 0
    mode: 0  operator: 
    values=North

col dim props:


row dim props:


current set:
number.&12.5
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 12

)"},
    {"MAXROWS at the top of the 32-bit range",
     "DRILLTHROUGH MAXROWS 2147483647 SELECT FROM [Model] WHERE ([Measures].[A])",
     R"(parsed: true
query type: 3 DRILLTHROUGH
columns:

rows:

measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:
number.&2147483647, Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 2147483647

)"},
    {"MAXROWS beyond the 32-bit range",
     "DRILLTHROUGH MAXROWS 2147483648 SELECT FROM [Model] WHERE ([Measures].[A])",
     R"(std::out_of_range: stoi argument out of range)"},
    {"MAXROWS with leading zeros",
     "DRILLTHROUGH MAXROWS 0002147483647 SELECT FROM [Model] WHERE ([Measures].[A])",
     R"(parsed: true
query type: 3 DRILLTHROUGH
columns:

rows:

measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:


col dim props:


row dim props:


current set:
number.&0002147483647, Measures.
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 2147483647

)"},
    {"drillthrough without WHERE is not parsed, the limit read stays",
     "DRILLTHROUGH MAXROWS 5 SELECT FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:
number.&5
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 5

)"},
    {"key markers count only before the third part; fourth parts are dropped",
     "SELECT {[T].[C].&[k], [T].&[D], [T].[E].[k].&[x]} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = k
    is_measure=0, is_value=1, include_all=0, include_children=0
  table = T, column = D, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = T, column = E, level = k
    is_measure=0, is_value=0, include_all=0, include_children=0
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"all members, MEMBERS, ALLMEMBERS and CHILDREN",
     "SELECT {[T].[A].[all], [T].[B].[(All)].MEMBERS, [T].[C].[All].CHILDREN, [T].[D].[x].members, [T].[E].ALLMEMBERS} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = A, level = all
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = T, column = B, level = (All)
    is_measure=0, is_value=0, include_all=1, include_children=0
  table = T, column = C, level = All
    is_measure=0, is_value=0, include_all=0, include_children=1
  table = T, column = D, level = x
    is_measure=0, is_value=0, include_all=0, include_children=1
  table = T, column = E, level = 
    is_measure=0, is_value=0, include_all=0, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"items of one key merge their flags and keep the first level",
     "SELECT {[T].[C].[x], [T].[C].[All].CHILDREN, [T].[C].[All]} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = x
    is_measure=0, is_value=0, include_all=1, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"DESCENDANTS with an empty level argument, blanks or not",
     "SELECT {DESCENDANTS({[T].[C].[All]}, , SELF_AND_AFTER), DESCENDANTS({[T].[D].[All]},,LEAVES)} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
  table = T, column = D, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"DESCENDANTS with a level argument does not match",
     "SELECT {DESCENDANTS({[T].[C].[All]}, [T].[C].[C], SELF)} ON COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"CROSSJOIN and HEAD pass their items through; a number on an axis leaves nothing",
     "SELECT CROSSJOIN({[T].[A].[All]}, HEAD({[T].[B].[B].MEMBERS}, 10)) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = A, level = All
    is_measure=0, is_value=0, include_all=1, include_children=0
  table = T, column = B, level = B
    is_measure=0, is_value=0, include_all=0, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a number inside collecting arguments becomes an item",
     "SELECT DRILLDOWNLEVEL(HEAD({[T].[C].[C].MEMBERS}, 10)) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = C
    is_measure=0, is_value=0, include_all=0, include_children=1
  table = number, column = , level = 10
    is_measure=0, is_value=1, include_all=0, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a string literal on an axis becomes an item, a number does not",
     "SELECT {\"abc\", 42} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = string, column = , level = abc
    is_measure=0, is_value=1, include_all=0, include_children=0
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"DRILLDOWNMEMBER: all-member hierarchies expand, the third set expands, one structure",
     "SELECT DRILLDOWNMEMBER({[T].[A].[All], [T].[B].[x]}, {[T].[A].&[k2], [T].[A].&[k1]}, {[T].[C].[All]}) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = A, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
  table = T, column = B, level = x
    is_measure=0, is_value=0, include_all=0, include_children=0
  table = T, column = C, level = All
    is_measure=0, is_value=0, include_all=1, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:
  key = T.A&k1, exclude = 0
    mode: 0  operator: 
    values=k2,k1

limit: 0

)"},
    {"names are UTF-8 as written",
     "SELECT {[Продажи].[Регион].&[Север]} ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Продажи, column = Регион, level = Север
    is_measure=0, is_value=1, include_all=0, include_children=0
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a malformed UTF-8 byte ends a name, and the part read stays",
     "SELECT {[T].[C\xff""]} ON COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:
T.C
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"a comparison inside FILTER's parentheses reads a number with a fraction",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M] >= 1.25)) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = C
    is_measure=0, is_value=0, include_all=0, include_children=1
rows:

measures:


filters:
  key = Measures.M, exclude = 0
    mode: 2  operator: >=
    values=1.25

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"a negative number does not match",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M] > -1)) ON COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:
Measures.M
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"a comparison without parentheses makes no filter",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, [Measures].[M] > 5) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = C
    is_measure=0, is_value=0, include_all=0, include_children=1
rows:

measures:


filters:


col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"AND and OR (any case) join comparisons; a string literal compares too",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M] > 5 AND [Measures].[N] < 3 or [Measures].[P] <> \"x\")) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = T, column = C, level = C
    is_measure=0, is_value=0, include_all=0, include_children=1
rows:

measures:


filters:
  key = Measures.M, exclude = 0
    mode: 2  operator: >
    values=5
  key = Measures.N, exclude = 0
    mode: 2  operator: <
    values=3
  key = Measures.P, exclude = 0
    mode: 2  operator: <>
    values=x

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"AND without blanks ends the condition and FILTER does not match",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M]>5AND [Measures].[N]<3)) ON COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:
  key = Measures.M, exclude = 0
    mode: 2  operator: >
    values=5

col dim props:


row dim props:


current set:
Measures.M
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
    {"LEFT marks the compared item",
     "SELECT {[Measures].[A]} ON COLUMNS, FILTER({[T].[C].[C].MEMBERS}, (LEFT([T].[C].CURRENTMEMBER.MEMBER_CAPTION, 2) = \"ab\")) ON ROWS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:
  table = Measures, column = , level = 
    is_measure=1, is_value=0, include_all=0, include_children=0
rows:
  table = T, column = C, level = C
    is_measure=0, is_value=0, include_all=0, include_children=1
measures:
  table = Measures, column = A, level = 
    is_measure=0, is_value=0, include_all=0, include_children=0

filters:
  key = T.C&LEFT, exclude = 0
    mode: 2  operator: =
    values=ab

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"depth drift: a failed alternative moves the argument level",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M]) > 5) ON COLUMNS FROM [Model]",
     R"(parsed: true
query type: 1 DATA_QUERY
columns:

rows:

measures:


filters:
  key = Measures.M, exclude = 0
    mode: 2  operator: >
    values=5

col dim props:


row dim props:


current set:

current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:
VALUE
structure:


limit: 0

)"},
    {"parenthesised comparisons inside the condition are not read",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, (([Measures].[M] >= 1) AND ([Measures].[M] <= 5))) ON COLUMNS FROM [Model]",
     R"(parsed: false
query type: 0 NOT_PARSED
columns:

rows:

measures:


filters:


col dim props:


row dim props:


current set:
Measures.M
current item:
  table = , column = , level = 
    is_measure=0, is_value=0, include_all=0, include_children=0
cell property:

structure:


limit: 0

)"},
};
// clang-format on

class TextForm : public testing::TestWithParam<TextFormCase> {};

TEST_P(TextForm, MatchesExpected) { EXPECT_EQ(render(GetParam().statement), GetParam().expected); }

std::string case_name(const testing::TestParamInfo<TextFormCase>& info) {
    std::string name;
    for (const char c : std::string_view(info.param.name)) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Statements, TextForm, testing::ValuesIn(k_cases), case_name);

}  // namespace
