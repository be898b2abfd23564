/*
 * Checks how the credential and token records are built from JSON, converted into one another,
 * shown in the log and moved in time. Each test builds its records with util::from_json, which
 * throws ValidationError on input that does not fit, then calls a conversion or add_timeout() and
 * compares the outcome. The tests share no state, but the expiry test reads the local clock.
 */
#include "models/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "logger_conf.hpp"
#include "util/validation.hpp"

namespace vexa::models {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;

// Leaves out fields that were never set but keeps those set to null, so a comparison shows exactly
// which fields a conversion has assigned.
Json given_fields(const auto& record) { return util::to_json(record, {.exclude_unset = true}); }

TEST(AuthRecords, BuildingRefusesMissingOrMistypedFields) {
    const struct {
        const char* what;
        Json input;
        bool ok;
    } new_auth[] = {
        {"only auth_type", {{"auth_type", "basic"}}, true},
        {"no auth_type", {{"name", "n"}}, false},
        {"null auth_type", {{"auth_type", nullptr}}, false},
        {"content not an object", {{"auth_type", "basic"}, {"content", "x"}}, false},
        {"unknown members ignored", {{"auth_type", "basic"}, {"extra", 1}}, true},
    };
    for (const auto& c : new_auth) {
        if (c.ok) {
            EXPECT_NO_THROW((void)util::from_json<NewAuthData>(c.input)) << c.what;
        } else {
            EXPECT_THROW((void)util::from_json<NewAuthData>(c.input), util::ValidationError)
                << c.what;
        }
    }
    const auto minimal = util::from_json<NewAuthData>({{"auth_type", "basic"}});
    EXPECT_FALSE(minimal.name || minimal.description || minimal.content);

    // Each input lacks one required field, in turn auth_id, auth_type and auth_key.
    const Json item_missing[] = {
        {{"auth_type", "basic"}, {"auth_key", "k"}},
        {{"auth_id", 1}, {"auth_key", "k"}},
        {{"auth_id", 1}, {"auth_type", "basic"}},
    };
    for (const Json& input : item_missing) {
        EXPECT_THROW((void)util::from_json<AuthDataItem>(input), util::ValidationError) << input;
    }
    // Both tokens are required, null does not count as a token, and an expiry that is given must
    // be a readable date and time.
    EXPECT_THROW((void)util::from_json<OpenIDToken>({{"access_token", "a"}}),
                 util::ValidationError);
    EXPECT_THROW(
        (void)util::from_json<OpenIDToken>({{"access_token", "a"}, {"refresh_token", nullptr}}),
        util::ValidationError);
    EXPECT_THROW((void)util::from_json<OpenIDToken>(
                     {{"access_token", "a"}, {"refresh_token", "r"}, {"expires", "soon"}}),
                 util::ValidationError);
}

TEST(AuthRecords, GivenFieldsOfTheConversions) {
    const auto empty = util::from_json<AuthDataParams>(Json::object());
    EXPECT_EQ(given_fields(empty), Json::object());

    const auto body =
        util::from_json<NewAuthData>({{"auth_type", "basic"}, {"content", {{"user_name", "u"}}}});
    // The name and description missing from the input come out as explicit nulls, so to_params()
    // assigns them as well. There is no auth_key among the given fields.
    EXPECT_EQ(given_fields(body.to_params()), Json({{"name", nullptr},
                                                    {"auth_type", "basic"},
                                                    {"description", nullptr},
                                                    {"content", {{"user_name", "u"}}}}));

    const auto item = util::from_json<AuthDataItem>(
        {{"auth_id", 7}, {"auth_type", "basic"}, {"auth_key", "k1"}, {"name", "mine"}});
    // Here auth_key is carried over, while the auth_id of 7 has no place in the result.
    EXPECT_EQ(given_fields(item.to_params()), Json({{"name", "mine"},
                                                    {"auth_type", "basic"},
                                                    {"auth_key", "k1"},
                                                    {"description", nullptr},
                                                    {"content", nullptr}}));

    const auto params = util::from_json<AuthDataParams>(
        {{"auth_type", "basic"}, {"auth_key", "from-file"}, {"content", {{"password", "p"}}}});
    // The key in the parameters is not used: "from-file" gives way to "temp", and the id is 0.
    // Type and content are taken over.
    const AuthDataItem temp = AuthDataItem::from_params(params);
    EXPECT_EQ(temp.auth_id, 0);
    EXPECT_EQ(temp.auth_key, "temp");
    EXPECT_EQ(temp.auth_type, "basic");
    EXPECT_EQ(temp.content, params.content);
    // Empty parameters have no auth_type, which the item cannot do without.
    EXPECT_THROW((void)AuthDataItem::from_params(AuthDataParams{}), util::ValidationError);
}

TEST(AuthRecords, TheLogNeverShowsContent) {
    const auto item = util::from_json<AuthDataItem>(
        {{"auth_id", 1},
         {"auth_type", "basic"},
         {"auth_key", "k"},
         {"content", {{"user_name", "alice-in-log"}, {"password", "hunter2-in-log"}}}});
    // Both record types are rendered, since each carries the content. The check for auth_key
    // further down makes sure that an empty rendering cannot pass.
    const std::string shown = render_value(item) + render_value(item.to_params());
    EXPECT_EQ(shown.find("alice-in-log"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2-in-log"), std::string::npos) << shown;
    EXPECT_NE(shown.find("auth_key='k'"), std::string::npos) << shown;
}

TEST(OpenIDTokens, ExpiryMovesByLifetimesLessOneSecond) {
    // Both expiry fields start at the time of building, which the test cannot know exactly, so two
    // clock readings enclose it.
    const util::DateTime before = util::DateTime::now_local();
    OpenIDToken token =
        util::from_json<OpenIDToken>({{"access_token", "a"}, {"refresh_token", "r"}});
    const util::DateTime after = util::DateTime::now_local();
    ASSERT_LE(before, token.expires);
    ASSERT_LE(token.refresh_expires, after);

    const util::DateTime made = token.expires;
    const util::DateTime refresh_made = token.refresh_expires;
    // The lifetime is added to the stored time, not to the current one: 300 gives 299 seconds and
    // 1800 gives 1799.
    token.add_timeout(300, 1800);
    EXPECT_EQ(token.expires, made + seconds(299));
    EXPECT_EQ(token.refresh_expires, refresh_made + seconds(1799));
    EXPECT_FALSE(token.is_expired());
    EXPECT_FALSE(token.is_refresh_expired());

    OpenIDToken stale =
        util::from_json<OpenIDToken>({{"access_token", "a"}, {"refresh_token", "r"}});
    // A lifetime of 0 moves the expiry one second into the past, so the token is expired at once
    // and the test need not wait.
    stale.add_timeout(0, 0);
    EXPECT_TRUE(stale.is_expired());
    EXPECT_TRUE(stale.is_refresh_expired());

    OpenIDToken half =
        util::from_json<OpenIDToken>({{"access_token", "a"}, {"refresh_token", "r"}});
    // The two expiries are judged separately: an expired access token can still have a valid
    // refresh token.
    half.add_timeout(0, 3600);
    EXPECT_TRUE(half.is_expired());
    EXPECT_FALSE(half.is_refresh_expired());
}

TEST(OpenIDTokens, JsonRoundTripKeepsMicroseconds) {
    OpenIDToken token =
        util::from_json<OpenIDToken>({{"access_token", "a"}, {"refresh_token", "r"}});
    // Fixed times make the text predictable. The first has microseconds and the second has none,
    // and the JSON then shows no fraction for it.
    token.expires = util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                               util::Time::from_civil(10, 0, 0, 123456));
    token.refresh_expires = util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                                       util::Time::from_civil(11, 0, 0));
    const Json json = util::to_json(token);
    EXPECT_EQ(json, Json({{"access_token", "a"},
                          {"refresh_token", "r"},
                          {"expires", "2024-01-05T10:00:00.123456"},
                          {"refresh_expires", "2024-01-05T11:00:00"}}));
    // Going through dump() and parse() tests the real text, not just the JSON value in memory.
    const OpenIDToken back = util::from_json<OpenIDToken>(Json::parse(json.dump()));
    EXPECT_EQ(back.expires, token.expires);
    EXPECT_EQ(back.refresh_expires, token.refresh_expires);
    EXPECT_FALSE(back.expires.utc_offset.has_value());
}

}  // namespace
}  // namespace vexa::models
