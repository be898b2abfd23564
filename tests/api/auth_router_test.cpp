// The /auth router over a real state database: items created, shown, edited, deleted and
// cleaned, and what the answers show of their secrets.

#include <gtest/gtest.h>

#include "catalogue/auth_base.hpp"
#include "router_env.hpp"

namespace vexa::test {
namespace {

// Drives the credential item routes through the fixture's get and post, and checks both the
// answers and what was stored. A test creates its items first and then names them by the auth_key
// it got back. Two views of an item are used side by side: the routes show what a client sees,
// while catalogue::auth_base reads the stored item directly, which is how a hidden password is
// told from a lost one.
class AuthRouter : public RouterTest {
  protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // status the error body still goes back to the caller.
    Json entry_of(const std::string& key) {
        const Answer info = get("/auth/info?auth_key=" + key);
        EXPECT_EQ(info.status, 200) << info.body;
        return info.body;
    }
};

TEST_F(AuthRouter, OptionsOfAKindAnyCase) {
    const Answer lower = get("/auth/get_options?auth_type=basic");
    ASSERT_EQ(lower.status, 200);
    ASSERT_TRUE(lower.body.is_array());
    EXPECT_FALSE(lower.body.empty());
    EXPECT_EQ(get("/auth/get_options?auth_type=BASIC").body, lower.body);
    // A kind without options answers an empty array, not null or an error.
    EXPECT_EQ(get("/auth/get_options?auth_type=none").body, Json::array());
}

TEST_F(AuthRouter, ANewItemIsShownWithoutItsPassword) {
    // The kind none yields the fixed key "none" and needs neither name nor content.
    EXPECT_EQ(post("/auth/new", {{"auth_type", "none"}}).body,
              Json({{"status", "ok"}, {"auth_key", "none"}}));
    const std::string key = add_basic_item();
    const Json entry = entry_of(key);
    EXPECT_EQ(entry["name"], "login");
    EXPECT_EQ(entry["auth_type"], "basic");
    EXPECT_EQ(entry["auth_key"], key);
    EXPECT_EQ(entry["content"]["user_name"], "alice");
    EXPECT_NE(entry["content"]["password"], "s3cret-pw");
    EXPECT_EQ(entry["connections"], Json::array());
    std::vector<std::string> members;
    for (const auto& [member, value] : entry.items()) members.push_back(member);
    // Comparing vectors fixes the order of the members as well as their names.
    EXPECT_EQ(members, (std::vector<std::string>{"name", "auth_id", "auth_type", "auth_key",
                                                 "description", "content", "connections"}));

    const Answer list = get("/auth/list");
    ASSERT_EQ(list.status, 200);
    // The item must be in the list first, or the missing password below would prove nothing.
    EXPECT_NE(list.body.dump().find(key), std::string::npos);
    for (const std::string& text : {list.body.dump(), log()}) {
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    }
}

TEST_F(AuthRouter, EditKeepsTheOptionsTheBodyLeavesOut) {
    const std::string key = add_basic_item();
    // The body carries user_name alone, so the password has to come from the stored content.
    const Answer edited = post("/auth/edit?auth_key=" + key, {{"content", {{"user_name", "bob"}}}});
    EXPECT_EQ(edited.body, Json({{"status", "ok"}, {"auth_key", key}}));
    const std::int64_t id = *catalogue::auth_base::get_id(key);
    const auto item = catalogue::auth_base::load({.item_id = id});
    ASSERT_TRUE(item && item->content);
    EXPECT_EQ(item->content->at("user_name"), "bob");
    // The plain password shows that the edit neither dropped it nor stored its hidden form.
    EXPECT_EQ(item->content->at("password"), "s3cret-pw");
    EXPECT_EQ(item->name, "login");
    EXPECT_EQ(log().find("s3cret-pw"), std::string::npos);
}

TEST_F(AuthRouter, AnItemInUseIsDeletedOnlyOnceItsConnectionIsGone) {
    const std::string item = add_basic_item();
    const std::string conn = add_connection(make_database(), "mine", item);
    EXPECT_EQ(entry_of(item)["connections"],
              Json::array({{{"name", "mine"}, {"connection_key", conn}}}));
    // Order matters here: the same delete is refused with 400 while the connection names the item
    // and succeeds after it is gone.
    EXPECT_EQ(get("/auth/delete?auth_key=" + item).status, 400);
    EXPECT_EQ(get("/connection/del?connection_key=" + conn).status, 200);
    EXPECT_EQ(get("/auth/delete?auth_key=" + item).body, Json({{"status", "ok"}}));
    EXPECT_EQ(get("/auth/info?auth_key=" + item).status, 404);
}

TEST_F(AuthRouter, ClearRemovesOnlyUnnamedItemsNobodyUses) {
    // Only the third item is both unnamed and unused; each of the first two misses one condition.
    const std::string named = add_basic_item("named");
    const std::string unnamed_used = add_basic_item(nullptr);
    const std::string unnamed_free = add_basic_item(nullptr);
    add_connection(make_database(), "uses", unnamed_used);
    (void)new_log_lines();
    const Answer cleared = get("/auth/clear");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_TRUE(cleared.body.is_null());
    const auto gone = [](const std::string& key) { return !catalogue::auth_base::get_id(key); };
    EXPECT_FALSE(gone(named));
    EXPECT_FALSE(gone(unnamed_used));
    EXPECT_TRUE(gone(unnamed_free));
    // The default item stays: connections without an item of their own log in with it.
    EXPECT_FALSE(gone("none"));
    const auto lines = new_log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG Erasing : " + unnamed_free),
              lines.end());
    // Nothing left to remove: nothing logged.
    (void)get("/auth/clear");
    for (const std::string& line : new_log_lines()) {
        EXPECT_EQ(line.find("Erasing"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace vexa::test
