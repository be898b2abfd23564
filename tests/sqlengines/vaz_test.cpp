/*
 * Checks how init_vaz() picks and replaces the context that vaz_context() hands out: a named
 * in-memory database by default, or a file in the Views folder when vaz_on_disk is set. The tests
 * edit the setting first and call init_vaz() afterwards, as that call puts the change into effect.
 * A replaced context stays usable for whoever still holds it, and a failed init_vaz() leaves the
 * current one in place.
 */
#include "sqlengines/vaz.hpp"

#include <fstream>

#include "compat.hpp"
#include "support/foundation_env.hpp"
#include "vexa_config.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;

class LocalContext : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        init_settings();
    }
    fs::path views() const { return data_folder() / "Views"; }
    // The table name goes into the SQL unquoted, so it has to be a plain identifier.
    static std::int64_t count_rows(VazContext& context, const std::string& table) {
        return context.with_connection([&](duck::Connection& c) {
            return static_cast<std::int64_t>(c.query("SELECT * FROM " + table).row_count());
        });
    }
};

TEST_F(LocalContext, InMemoryByDefaultAndALeftOverFileIsRemoved) {
    // Neither file holds a real database, so the start has to delete them without opening them,
    // the write-ahead log along with its database.
    write_file(views() / "vaz.db", "left over");
    write_file(views() / "vaz.db.wal", "left over");
    init_vaz();
    const auto context = vaz_context();
    EXPECT_EQ(context->path(), ":memory:vaz");
    EXPECT_FALSE(context->on_disk());
    EXPECT_TRUE(fs::is_directory(views()));
    EXPECT_FALSE(fs::exists(views() / "vaz.db"));
    EXPECT_FALSE(fs::exists(views() / "vaz.db.wal"));
    context->with_connection(
        [](duck::Connection& c) { c.execute("CREATE TABLE t AS SELECT 1 AS x"); });
    EXPECT_EQ(count_rows(*context, "t"), 1);
}

TEST_F(LocalContext, OnDiskWhenTheSettingSaysSoAndTheOldContextLivesOnWithItsHolder) {
    init_vaz();
    const auto in_memory = vaz_context();
    in_memory->with_connection(
        [](duck::Connection& c) { c.execute("CREATE TABLE kept AS SELECT * FROM range(3)"); });

    edit_settings({{"vaz_on_disk", true}});
    init_vaz();
    const auto on_disk = vaz_context();
    EXPECT_NE(on_disk, in_memory);
    EXPECT_TRUE(on_disk->on_disk());
    EXPECT_EQ(fs::path(on_disk->path()), views() / "vaz.db");
    EXPECT_TRUE(fs::exists(views() / "vaz.db"));
    // A request that took the old context before the switch finishes its work in it.
    EXPECT_EQ(count_rows(*in_memory, "kept"), 3);

    // on_disk still holds the file's context here, so the removal of the file does not wait for
    // its last holder.
    edit_settings({{"vaz_on_disk", false}});
    init_vaz();
    EXPECT_FALSE(vaz_context()->on_disk());
    EXPECT_FALSE(fs::exists(views() / "vaz.db"));
}

TEST_F(LocalContext, AFailedOpenKeepsTheCurrentContext) {
    init_vaz();
    const auto current = vaz_context();
    edit_settings({{"vaz_on_disk", true}});
    fs::create_directories(views() / "vaz.db");  // a folder where the file should be
    EXPECT_ANY_THROW(init_vaz());
    EXPECT_EQ(vaz_context(), current);
}

}  // namespace
}  // namespace vexa::sqlengines
