// The order of a batch's tasks over a stand-in source of saved queries: which file each task
// writes (its target's key), which files its query reads (through a file connection's root, or
// through the saved queries a local-context query reads), and the passes that put writers first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/tasks.hpp"

namespace vexa::catalogue::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Keys = std::set<std::string>;

// Saved queries by name; each lookup is counted.
class Queries {
  public:
    //! A query on a file connection with the root path `root`.
    Queries& on_root(const std::string& name, const std::string& text, const std::string& root) {
        // A second call with the same name replaces the earlier entry. The root path set here is
        // what leads the ordering to a file; the other helpers leave that member empty.
        queries_[name] = {name, text, "file-" + name, root};
        return *this;
    }
    //! A query on the local context.
    Queries& on_vaz(const std::string& name, const std::string& text) {
        queries_[name] = {name, text, "vaz", std::nullopt};
        return *this;
    }
    //! A query on a database server's connection (no root path).
    Queries& on_server(const std::string& name, const std::string& text) {
        // Neither this query nor one from on_vaz has a root path, so the third member alone tells
        // them apart: "vaz" makes the walk read the text for further saved queries, while "server"
        // ends it with no file.
        queries_[name] = {name, text, "server", std::nullopt};
        return *this;
    }

    //! A query on the local context whose text is null.
    Queries& on_vaz_without_text(const std::string& name) {
        queries_[name] = {name, std::nullopt, "vaz", std::nullopt};
        return *this;
    }

    // The callable captures `this`, so the Queries object must outlive it and stay in place.
    // Callables from one object share its counter, and a lookup that finds nothing is counted too.
    QueryLookup lookup() {
        return [this](const std::string& name) -> std::optional<QuerySource> {
            ++lookups_;
            const auto found = queries_.find(name);
            if (found == queries_.end()) return std::nullopt;
            return found->second;
        };
    }
    int lookups() const { return lookups_; }

  private:
    std::map<std::string, QuerySource> queries_;
    int lookups_ = 0;
};

// Builds a row with just the members the ordering depends on. No path means the task provides no
// key, and no query name stands for a task whose query was deleted.
TaskRow task(std::int64_t id, std::optional<std::string> path,
             std::optional<std::string> query_name) {
    return {.task_id = id, .path = std::move(path), .query_name = std::move(query_name)};
}

TEST(TaskOrder, WritersOfAFileRunBeforeItsReaders) {
    Queries queries;
    // The root decides whether the table name matters. For reads_x the root is itself a file, so
    // the required key is C:\d\x and table t is ignored; for folder_x the root is a folder, so
    // table x is appended and gives the same key.
    queries.on_root("reads_x", "SELECT * FROM t", R"(C:\d\x.csv)")
        .on_server("plain", "SELECT 1")
        .on_root("folder_x", "SELECT * FROM x", R"(C:\d)")
        .on_root("folder_slash_x", "SELECT * FROM x", R"(C:\d\)")
        .on_root("quoted", R"(SELECT * FROM "x.csv")", R"(C:\d)")
        .on_root("upper_root", "SELECT * FROM t", R"(C:\d\x.CSV)")
        .on_root("forward_root", "SELECT * FROM t", "C:/d/x.csv")
        .on_root("folder_t", "SELECT * FROM t", R"(C:\d)");
    struct Case {
        const char* what;
        std::vector<TaskRow> tasks;
        std::vector<std::int64_t> order;
    };
    // Where the reader is stored first, {2, 1} shows that a dependency was found and {1, 2} that
    // none was, because independent tasks keep their stored order. In the first case pass one
    // holds task 1 back, since task 2 provides C:\d\x and is not placed yet, and places task 2;
    // pass two places task 1. With two writers of one key, the first one placed is enough to
    // release the reader.
    const Case cases[] = {
        {"a reader stored first waits a pass for the writer",
         {task(1, R"(C:\out\a.csv)", "reads_x"), task(2, R"(C:\d\x.xlsx)", "plain")},
         {2, 1}},
        {"a writer stored first: both in the first pass",
         {task(2, R"(C:\d\x.xlsx)", "plain"), task(1, R"(C:\out\a.csv)", "reads_x")},
         {2, 1}},
        {"extensions compare with case: x.CSV is a folder root",
         {task(1, R"(C:\out\a.csv)", "upper_root"), task(2, R"(C:\d\x.csv)", "plain")},
         {1, 2}},
        {"C:/ is not C:\\",
         {task(1, R"(C:\out\a.csv)", "forward_root"), task(2, R"(C:\d\x.csv)", "plain")},
         {1, 2}},
        {"a folder root joined with the table name",
         {task(1, R"(C:\out\a.csv)", "folder_x"), task(2, R"(C:\d\x.parquet)", "plain")},
         {2, 1}},
        {"a folder root ending in \\ gives the same key",
         {task(1, R"(C:\out\a.csv)", "folder_slash_x"), task(2, R"(C:\d\x.parquet)", "plain")},
         {2, 1}},
        {"a quoted x.csv keeps its extension",
         {task(1, R"(C:\out\a.csv)", "quoted"), task(2, R"(C:\d\x.csv)", "plain")},
         {1, 2}},
        {"writers W1, W2 of one key and a reader stored between them",
         {task(1, R"(C:\d\x.csv)", "plain"), task(2, R"(C:\out\r.csv)", "reads_x"),
          task(3, R"(C:\d\x.json)", "plain")},
         {1, 2, 3}},
        {"a task whose query was deleted requires nothing; an empty or no path provides nothing",
         {task(1, R"(C:\out\a.csv)", "reads_x"), task(2, "", "plain"),
          task(3, std::nullopt, "plain"), task(4, R"(C:\d\y.csv)", std::nullopt)},
         {1, 2, 3, 4}},
        {"a folder target provides the folder, not the file written into it",
         {task(1, R"(C:\out\a.csv)", "folder_t"), task(2, R"(C:\d)", "plain")},
         {1, 2}},
        {"no dependencies keep the stored order",
         {task(5, "a.csv", "plain"), task(3, "b.csv", "plain"), task(9, "c.csv", "plain")},
         {5, 3, 9}},
        {"no tasks", {}, {}},
    };
    for (const Case& c : cases) {
        // The message names the failing case, and EXPECT rather than ASSERT lets the remaining
        // cases run.
        EXPECT_EQ(get_exec_order(c.tasks, queries.lookup()), c.order) << c.what;
    }
}

TEST(TaskOrder, TasksThatReadWhatTheyWriteCannotBeOrdered) {
    Queries queries;
    queries.on_root("reads_a", "SELECT * FROM t", R"(C:\d\a.csv)")
        .on_root("reads_b", "SELECT * FROM t", R"(C:\d\b.csv)");
    // The task requires C:\d\a and is the only one that provides it, because a.csv and a.xlsx
    // share that key. No pass can place it, so the ordering throws instead of returning a partial
    // order.
    EXPECT_THROW((void)get_exec_order({task(1, R"(C:\d\a.xlsx)", "reads_a")}, queries.lookup()),
                 TaskLoopException);
    // Task 1 writes a and waits for b, while task 2 writes b and waits for a. The first pass
    // places neither, and a pass without progress can only be a loop.
    EXPECT_THROW((void)get_exec_order(
                     {task(1, R"(C:\d\a.csv)", "reads_b"), task(2, R"(C:\d\b.csv)", "reads_a")},
                     queries.lookup()),
                 TaskLoopException);
    // Another writer of the same key placed first releases the reader of its own target.
    EXPECT_THAT(get_exec_order(
                    {task(1, R"(C:\d\a.json)", std::nullopt), task(2, R"(C:\d\a.xlsx)", "reads_a")},
                    queries.lookup()),
                ElementsAre(1, 2));
}

TEST(TaskOrder, LocalContextQueriesLeadToTheFilesOfTheQueriesTheyRead) {
    Queries queries;
    // Here q1 and q3 end in files, q2 in a server and not_saved in nothing. The queries m1 and m2
    // read each other, and self reads itself, so the walk ends only if it remembers the names it
    // has visited.
    queries.on_root("q1", "SELECT * FROM t", R"(C:\d\q1.csv)")
        .on_server("q2", "SELECT 2")
        .on_vaz("both", "SELECT * FROM q1 JOIN q2 USING (id) JOIN not_saved USING (id)")
        .on_root("q3", "SELECT * FROM t", R"(C:\d\q3.parquet)")
        .on_vaz("m1", "SELECT * FROM m2")
        .on_vaz("m2", "WITH c AS (SELECT * FROM q3) SELECT * FROM m1, c")
        .on_vaz("self", "SELECT * FROM self UNION ALL SELECT * FROM q1");
    EXPECT_EQ(fill_sources("both", queries.lookup()), Keys({R"(C:\d\q1)"}));
    // The path is m1, then m2, then q3 inside the WITH clause. The way back from m2 to m1 adds
    // nothing, and the CTE name c matches no saved query.
    EXPECT_EQ(fill_sources("m1", queries.lookup()), Keys({R"(C:\d\q3)"}));
    EXPECT_EQ(fill_sources("self", queries.lookup()), Keys({R"(C:\d\q1)"}));
    EXPECT_EQ(fill_sources("no such query", queries.lookup()), Keys());
    // Each saved query is looked up once per walk, however often it is named.
    Queries counted;
    counted.on_vaz("a", "SELECT * FROM b, c, b")
        .on_vaz("b", "SELECT * FROM c, a")
        .on_vaz("c", "SELECT * FROM a");
    EXPECT_EQ(fill_sources("a", counted.lookup()), Keys());
    // The three lookups are a, b and c. The second b in the text of a, the c in b and the
    // references back to a must all be answered from the set of visited names.
    EXPECT_EQ(counted.lookups(), 3);

    // Task 1 has no root path of its own. It requires C:\d\q1 only through the saved query q1, and
    // task 2 provides that key by writing q1.json, so the stored order is reversed.
    EXPECT_THAT(
        get_exec_order({task(1, R"(C:\out\joined.xlsx)", "both"), task(2, R"(C:\d\q1.json)", "q2")},
                       queries.lookup()),
        ElementsAre(2, 1));
}

TEST(TaskOrder, TextsAreParsedOnlyWhereTheirTablesCanMatter) {
    Queries queries;
    // MySQL's backquotes are no DuckDB: the text of a server query is never parsed.
    queries.on_server("mysql", "SELECT `id` FROM `sales` WHERE `x` = 1")
        .on_root("root_file", "SELECT `id` FROM `sales`", R"(C:\d\in.csv)")
        .on_root("folder_cte", "WITH x AS (SELECT 1) SELECT * FROM x", R"(C:\d)")
        .on_root("folder_broken", "SELECT FROM WHERE", R"(C:\d)")
        .on_vaz("vaz_broken", "SELECT * FROM (")
        .on_vaz("vaz_empty", "")
        .on_vaz_without_text("vaz_null")
        .on_vaz("vaz_reads_mysql", "SELECT * FROM mysql");
    // The order itself is plain, as no task writes what another reads. What counts is that nothing
    // throws: root_file has a file root, and vaz_reads_mysql is parsed itself but leads only to a
    // server query.
    EXPECT_THAT(get_exec_order({task(1, "a.csv", "mysql"), task(2, "b.csv", "root_file"),
                                task(3, "c.csv", "vaz_reads_mysql")},
                               queries.lookup()),
                ElementsAre(1, 2, 3));
    EXPECT_EQ(fill_sources("root_file", queries.lookup()), Keys({R"(C:\d\in)"}));
    // CTE references count as tables of a folder.
    EXPECT_EQ(fill_sources("folder_cte", queries.lookup()), Keys({R"(C:\d\x)"}));
    // These four need their table names, either to append to a folder root or to follow to other
    // saved queries. A text that gives none is therefore an error, not an empty set of sources;
    // null and empty texts fail in the same way.
    for (const char* name : {"folder_broken", "vaz_broken", "vaz_empty", "vaz_null"}) {
        // A try block checks both the type and the message of the error. ADD_FAILURE catches a
        // call that returns normally, and an exception of another type leaves the test and fails
        // it.
        try {
            (void)get_exec_order({task(1, "a.csv", name)}, queries.lookup());
            ADD_FAILURE() << name << " ordered";
        } catch (const util::ValueError& error) {
            EXPECT_THAT(error.what(), ::testing::AnyOf(HasSubstr("syntax error"),
                                                       HasSubstr("No expression was parsed")))
                << name;
        }
    }
}

TEST(TaskOrder, PathKeysAndFiles) {
    struct Case {
        const char* path;
        const char* key;
        bool file;
    };
    const Case cases[] = {
        {R"(C:\out\sales.csv)", R"(C:\out\sales)", true},
        {R"(C:\out\sales.xlsx)", R"(C:\out\sales)", true},
        {R"(C:\out\sales.parquet)", R"(C:\out\sales)", true},
        {"C:/out/sales.json", "C:/out/sales", true},
        {R"(C:\out\sales.CSV)", R"(C:\out\sales.CSV)", false},
        {R"(C:\out\sales.txt)", R"(C:\out\sales.txt)", false},
        {R"(C:\out\sales)", R"(C:\out\sales)", false},
        {R"(C:\out.csv\)", R"(C:\out.csv\)", false},
        {"C:x.csv", "C:x", true},
        {"sales.csv.xlsx", "sales.csv", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_path_key(c.path), c.key) << c.path;
        EXPECT_EQ(is_file(c.path), c.file) << c.path;
    }
}

}  // namespace
}  // namespace vexa::catalogue::tasks
