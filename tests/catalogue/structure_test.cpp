/*
 * Checks the lineage graph built from saved query texts: nodes for queries and tables, edges for
 * who reads what and for equality joins. A walk is seeded with starting sources, then iterated
 * down to what they read or up to their readers, and its answer lists nodes and edges in the order
 * they were found. That order is part of what is tested, so the expected arrays are exact. Column
 * names in a join edge depend on which columns the graph already knows, which makes the order of
 * walking visible in the results.
 */
#include "catalogue/structure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/data_model_store.hpp"
#include "catalogue/query_store.hpp"
#include "core/recorded_fields.hpp"
#include "support/catalogue_env.hpp"
#include "util/error.hpp"

namespace vexa::catalogue {
namespace {

using Json = nlohmann::ordered_json;

// Builds an edge as the answer holds it. The arguments go "to" side first, so edge("a", "x", "b",
// "y", ...) points from b.y to a.x.
Json edge(const std::string& to, const std::string& to_column, const std::string& from,
          const std::string& from_column, const std::string& type) {
    return {{"to", {{"source", to}, {"column", to_column}}},
            {"from", {{"source", from}, {"column", from_column}}},
            {"type", type}};
}

// A read concerns the whole source, so both columns are "*". In a downward walk the reader is on
// the "to" side; expectations for an upward walk pass the two names the other way round.
Json read_edge(const std::string& reader, const std::string& read) {
    return edge(reader, "*", read, "*", "data source");
}

class Lineage : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // a(x, z) and b(y, w): in "a JOIN b ON a.x = b.y" x is a column of a and y is not.
        db_ = add_connection("sqlite_test",
                             sqlite_file("shop.db", {"CREATE TABLE a (x INTEGER, z INTEGER)",
                                                     "CREATE TABLE b (y INTEGER, w INTEGER)",
                                                     "CREATE TABLE c (y INTEGER)"}));
        // The start of the ids of this connection's table nodes; a table's name follows after an
        // underscore, as in db_key_ + "_a".
        db_key_ = "sqlite_test:" + (work() / "shop.db").string();
    }
    //! A saved query whose column list is recorded, so the walk runs nothing to learn it.
    static std::int64_t query(const std::string& name, const std::string& text,
                              std::int64_t connection_id,
                              const std::vector<std::string>& columns = {"x"}) {
        // The id has to exist before the columns can be recorded under it, and both have to be
        // done before a walk meets the query.
        const std::int64_t id = add_query(name, text, connection_id);
        std::vector<models::QueryField> fields;
        for (const std::string& column : columns) fields.push_back({column, "int64"});
        core::recorded_fields::record(id, fields);
        return id;
    }
    // Sources are walked in the order of the names. A finished walk has nothing pending, which is
    // also what shows that a loop in the queries has ended.
    static Json walk_down(const std::vector<std::string>& names) {
        WalkStructure walk;
        for (const std::string& name : names) walk.add_source_by_name(name);
        walk.iterate_down();
        EXPECT_FALSE(walk.pending());
        return walk.answer();
    }
    static Json walk_up(const std::string& name) {
        WalkStructure walk;
        walk.add_source_by_name(name);
        walk.iterate_up();
        EXPECT_FALSE(walk.pending());
        return walk.answer();
    }
    // Gives nodes as "type:label" in answer order, so a test can compare kind, name and order at
    // once.
    static std::vector<std::string> labels(const Json& answer) {
        std::vector<std::string> out;
        for (const Json& node : answer.at("nodes")) {
            out.push_back(node.at("type").get<std::string>() + ":" +
                          node.at("label").get<std::string>());
        }
        return out;
    }
    // Leaves out the read edges, so join tests need not repeat them.
    static Json joins(const Json& answer) {
        Json out = Json::array();
        for (const Json& e : answer.at("edges")) {
            if (e.at("type") == "sql join") out.push_back(e);
        }
        return out;
    }

    std::int64_t db_ = 0;
    std::string db_key_;
};

TEST_F(Lineage, JoinEdgesTakeTheBaseTableSideByColumnName) {
    struct Case {
        const char* label;
        std::string text;
        Json joins;
    };
    // Only equalities in ON give edges; USING and > give none. Writing b.y = a.x instead of a.x =
    // b.y changes nothing, since the side is found by looking the column up in a. For the chain
    // the conditions are met as x-y, z-w, x-y, and dropping the repeat leaves x-y before z-w.
    const std::vector<Case> cases = {
        {"x_in_a", "SELECT * FROM a JOIN b ON a.x = b.y",
         Json::array({edge("a", "x", "b", "y", "sql join")})},
        // Both names are columns of a: the later one wins on a's side and b's copies it.
        {"both_in_a", "SELECT * FROM a JOIN b ON a.x = b.z",
         Json::array({edge("a", "z", "b", "z", "sql join")})},
        {"reversed", "SELECT * FROM a JOIN b ON b.y = a.x",
         Json::array({edge("a", "x", "b", "y", "sql join")})},
        {"using", "SELECT * FROM a JOIN b USING (y)", Json::array()},
        {"no_equality", "SELECT * FROM a JOIN b ON a.x > b.y", Json::array()},
        // A chain of conditions is met last first; equal records are one edge.
        {"chain", "SELECT * FROM a JOIN b ON a.x = b.y AND a.z = b.w AND a.x = b.y",
         Json::array({edge("a", "x", "b", "y", "sql join"), edge("a", "z", "b", "w", "sql join")})},
        {"two_joins", "SELECT * FROM a JOIN b ON a.x = b.y JOIN c ON c.y = a.z",
         Json::array({edge("a", "x", "b", "y", "sql join"), edge("a", "z", "c", "y", "sql join")})},
        {"no_from", "SELECT 1", Json::array()},
    };
    // Every case saves its query under its own label and walks it in a new graph, so edges of
    // earlier cases cannot appear.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        query(c.label, c.text, db_);
        EXPECT_EQ(joins(walk_down({c.label})), c.joins);
    }
}

TEST_F(Lineage, AQueryOnADatabaseReadsTableNodesOfItsConnection) {
    // The alias again names table b a second time, so neither a second node nor an edge carrying
    // the alias may appear.
    query("q", "SELECT * FROM a JOIN b ON a.x = b.y JOIN b AS again ON a.x = again.y", db_);
    const Json answer = walk_down({"q"});
    ASSERT_EQ(answer.at("nodes").size(), 3U);
    EXPECT_EQ(labels(answer), (std::vector<std::string>{"query:q", "table:a", "table:b"}));
    const Json& query_node = answer.at("nodes")[0];
    // A query node is identified by the stored query key, not by its name or number.
    EXPECT_EQ(query_node.at("id"), *catalogue::query_store::get_query_key(
                                       *catalogue::query_store::get_query_id({.name = "q"})));
    // These are the columns recorded by the helper, although the text selects everything from two
    // tables: the recorded list is used as it stands.
    EXPECT_EQ(query_node.at("columns"), Json::array({Json::array({"x", "int64"})}));
    const Json& table_a = answer.at("nodes")[1];
    EXPECT_EQ(table_a.at("id"), db_key_ + "_a");
    // Table columns are read from the database itself. Just the names are compared, leaving the
    // types to the engine.
    ASSERT_EQ(table_a.at("columns").size(), 2U);
    EXPECT_EQ(table_a.at("columns")[0][0], "x");
    EXPECT_EQ(table_a.at("columns")[1][0], "z");
    // b is read twice: one edge; both joins give the same record: one edge.
    EXPECT_EQ(answer.at("edges"), Json::array({read_edge("q", "a"), read_edge("q", "b"),
                                               edge("a", "x", "b", "y", "sql join")}));
}

TEST_F(Lineage, QueriesOfTheLocalContextReadOtherQueries) {
    const std::int64_t vaz = vaz_connection();
    query("qa", "SELECT x FROM a", db_);
    query("qb", "SELECT y FROM b", db_, {"y"});
    query("v", "SELECT * FROM qa JOIN qb ON qa.x = qb.y", vaz);
    const Json answer = walk_down({"v"});
    // A node is added when it is walked, so qa is followed by its table a before qb has its turn.
    EXPECT_EQ(labels(answer),
              (std::vector<std::string>{"query:v", "query:qa", "table:a", "query:qb", "table:b"}));
    // v was walked before qa's columns were known: its join cannot tell qa's side.
    EXPECT_EQ(answer.at("edges"), Json::array({read_edge("v", "qa"), read_edge("v", "qb"),
                                               edge("qa", "*", "qb", "y", "sql join"),
                                               read_edge("qa", "a"), read_edge("qb", "b")}));
}

TEST_F(Lineage, AQueryMetAgainAfterTheGraphGrewIsWalkedAgain) {
    const std::int64_t vaz = vaz_connection();
    query("qa", "SELECT x FROM a", db_);
    query("qb", "SELECT y FROM b", db_, {"y"});
    query("v", "SELECT * FROM qa JOIN qb ON qa.x = qb.y", vaz);
    query("w", "SELECT * FROM v", vaz);
    // Starting with v alone fills in qa and qb; w then reads v and leads to it once more, when
    // qa's column x is known.
    const Json answer = walk_down({"v", "w"});
    // The second walk of v knows qa's columns and adds the join edge that names them.
    EXPECT_EQ(joins(answer), Json::array({edge("qa", "*", "qb", "y", "sql join"),
                                          edge("qa", "x", "qb", "y", "sql join")}));
    // Walking v twice adds no second node: the six are v, qa, a, qb, b and w.
    EXPECT_EQ(answer.at("nodes").size(), 6U);
}

// The cases are a query reading itself, a pair reading each other, and a ring of three with a
// shortcut from t3 to t2. A walk that followed every read without noticing known ground would
// never return from them.
TEST_F(Lineage, LoopsEndBothWays) {
    const std::int64_t vaz = vaz_connection();
    query("self", "SELECT * FROM self", vaz);
    query("p", "SELECT * FROM r", vaz);
    query("r", "SELECT * FROM p", vaz);
    query("t1", "SELECT * FROM t2", vaz);
    query("t2", "SELECT * FROM t3", vaz);
    query("t3", "SELECT * FROM t1 JOIN t2 ON t1.x = t2.x", vaz);
    struct Case {
        std::string start;
        std::vector<std::string> nodes;
        Json down;
        std::vector<std::string> up_nodes;
        Json up;
    };
    // When t3 is walked downward, t1 and t2 are already in the graph with their column x, so its
    // join edge names x on both sides and has no "*". The upward answers hold read edges alone.
    const std::vector<Case> cases = {
        {"self",
         {"query:self"},
         Json::array({read_edge("self", "self")}),
         {"query:self"},
         Json::array({read_edge("self", "self")})},
        {"p",
         {"query:p", "query:r"},
         Json::array({read_edge("p", "r"), read_edge("r", "p")}),
         {"query:p", "query:r"},
         Json::array({read_edge("p", "r"), read_edge("r", "p")})},
        {"t1",
         {"query:t1", "query:t2", "query:t3"},
         Json::array({read_edge("t1", "t2"), read_edge("t2", "t3"), read_edge("t3", "t1"),
                      read_edge("t3", "t2"), edge("t1", "x", "t2", "x", "sql join")}),
         // Up: who reads t1 (t3), who reads t3 (t2), who reads t2 (t1 and t3).
         {"query:t1", "query:t3", "query:t2"},
         Json::array({read_edge("t1", "t3"), read_edge("t3", "t2"), read_edge("t2", "t1"),
                      read_edge("t2", "t3")})},
    };
    // Down and up use separate graphs, so the upward result owes nothing to the nodes found before
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const Json down = walk_down({c.start});
        EXPECT_EQ(labels(down), c.nodes);
        EXPECT_EQ(down.at("edges"), c.down);
        const Json up = walk_up(c.start);
        EXPECT_EQ(labels(up), c.up_nodes);
        EXPECT_EQ(up.at("edges"), c.up);
    }
}

TEST_F(Lineage, TheUpwardWalkPointsFromTheReader) {
    const std::int64_t vaz = vaz_connection();
    query("base", "SELECT x FROM a", db_);
    query("reader", "SELECT * FROM base", vaz);
    query("outer", "SELECT * FROM reader JOIN base ON reader.x = base.x", vaz);
    // The start is a query on a database connection; its readers are found among the texts of the
    // local context. outer reads base directly and also through reader, and still gets a single
    // node.
    const Json answer = walk_up("base");
    EXPECT_EQ(labels(answer),
              (std::vector<std::string>{"query:base", "query:reader", "query:outer"}));
    // Compared with a downward walk the sides are swapped: the query being read is on the "to"
    // side and its reader on the "from" side.
    EXPECT_EQ(answer.at("edges"), Json::array({edge("base", "*", "reader", "*", "data source"),
                                               edge("base", "*", "outer", "*", "data source"),
                                               edge("reader", "*", "outer", "*", "data source")}));

    // Down then up on one object: both fill the same graph, the start's node first.
    WalkStructure both;
    both.add_source_by_name("reader");
    both.iterate_down();
    // The downward walk has used up its starting source, so the name has to be added again for the
    // upward walk to begin anywhere.
    both.add_source_by_name("reader");
    both.iterate_up();
    // base and table a come from the way down, outer from the way up. outer also reads base, but
    // reading from reader is enough to find it.
    EXPECT_EQ(labels(both.answer()),
              (std::vector<std::string>{"query:reader", "query:base", "table:a", "query:outer"}));

    // Any text of the local context that does not parse stops the upward walk.
    query("broken", "SELECT FROM WHERE (", vaz);
    // The broken query does not mention base. It still matters, because what a text reads is not
    // known until it has been parsed.
    EXPECT_THROW((void)walk_up("base"), ParseError);
}

TEST_F(Lineage, StartingSourcesAndWhatCannotBeFound) {
    // With no source added, both walks end at once and the answer still has its two members, as
    // empty arrays.
    WalkStructure nothing;
    nothing.iterate_down();
    nothing.iterate_up();
    EXPECT_EQ(nothing.answer(), (Json{{"nodes", Json::array()}, {"edges", Json::array()}}));

    // A query whose connection is gone: its reads stay, without table nodes or joins.
    query("orphan", "SELECT * FROM a JOIN b ON a.x = b.y", 4242);
    // A query of the local context that reads a name no query has.
    query("dangling", "SELECT * FROM nowhere", vaz_connection());
    // A name that matches no query is passed over without a node or an error.
    const Json answer = walk_down({"orphan", "dangling", "no such query"});
    EXPECT_EQ(labels(answer), (std::vector<std::string>{"query:orphan", "query:dangling"}));
    // A read edge may name a source that has no node, so whoever uses the answer cannot take it
    // for granted that both ends are listed.
    EXPECT_EQ(answer.at("edges"), Json::array({read_edge("orphan", "a"), read_edge("orphan", "b"),
                                               read_edge("dangling", "nowhere")}));

    // A model's sources, whatever their visibility, and every query.
    const std::int64_t model = data_model_store::add_model("m", "mk", true);
    // The source is put in with false as its visibility, to show that a hidden source is walked as
    // well.
    data_model_store::put_source(model, *catalogue::query_store::get_query_id({.name = "dangling"}),
                                 false);
    WalkStructure of_model;
    of_model.add_sources_of_model(model);
    of_model.iterate_down();
    EXPECT_EQ(labels(of_model.answer()), (std::vector<std::string>{"query:dangling"}));
    // A new graph again; its order is that in which the queries were saved, orphan before
    // dangling.
    WalkStructure all;
    all.add_all_sources();
    all.iterate_down();
    EXPECT_EQ(labels(all.answer()), (std::vector<std::string>{"query:orphan", "query:dangling"}));
}

TEST_F(Lineage, ATextThatDoesNotParseAnswers400) {
    query("broken", "SELECT FROM WHERE (", db_);
    // A try block is used because the status and the detail are inspected, not just the type. If
    // nothing is thrown, ADD_FAILURE reports it, as the handler would then never run.
    try {
        (void)walk_down({"broken"});
        ADD_FAILURE() << "walked";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
        // The detail is a JSON value and is read as a text here. Only a part of the message is
        // compared, so its wording around "syntax error" may change.
        EXPECT_THAT(error.detail().get<std::string>(), testing::HasSubstr("syntax error"));
    }
}

}  // namespace
}  // namespace vexa::catalogue
