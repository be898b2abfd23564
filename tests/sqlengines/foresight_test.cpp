// The Foresight engine, which never reaches its platform: its class and form, the fields its
// options give (unknown options dropped, "TRUE" read as true), the key of its engine name, the
// refusal to sign in or call the platform before anything is sent, and operations that do
// nothing; its backend, an empty cube.
#include "sqlengines/foresight.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/engine_registry.hpp"
#include "olap/foresight_backend.hpp"
#include "support/connection_env.hpp"
#include "support/http_peer.hpp"
#include "util/known_error.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;

// Gets the engine class from the registry, as a program using it would, so these tests also cover
// the registration under the name "foresight".
class Foresight : public test::ConnectionTest {
  protected:
    // The base class is set up first, then the engine and its backend are registered.
    // engine_class() works only after that.
    void SetUp() override {
        ConnectionTest::SetUp();
        register_foresight();
        olap::register_foresight_backend();
    }
    static const core::EngineClass& engine_class() {
        // The result of find() is dereferenced without a check, so the name must already be
        // registered when this is called.
        return *core::engine_registry().engines().find("foresight")->second;
    }
    static std::shared_ptr<EngineConnectionForesight> engine(const Json& options) {
        return test::build_engine<EngineConnectionForesight>(engine_class(), options);
    }
};

TEST_F(Foresight, TheClassItsFormAndItsFields) {
    const core::EngineClass& cls = engine_class();
    EXPECT_EQ(cls.class_name, "EngineConnectionForesight");
    EXPECT_EQ(cls.display_name, "Foresight");
    EXPECT_EQ(cls.icon_file, "olap.svg");
    EXPECT_EQ(cls.kind, models::ConnectionKind::xmla);
    EXPECT_EQ(cls.olap_backend, "foresight");
    EXPECT_EQ(cls.valid_auth, std::vector<std::string>{"basic"});
    // Builds the full JSON of one form entry. The four parameters are what differs between the
    // entries; everything else, such as "required" being false, is the same for all three.
    auto option = [](const char* name, const char* display, const char* type, Json value) {
        return Json{{"name", name},           {"display_name", display}, {"doc", nullptr},
                    {"value_type", type},     {"options", nullptr},      {"call", nullptr},
                    {"call_params", nullptr}, {"required", false},       {"user_write", true},
                    {"hide_value", false},    {"hidden", false},         {"default_value", value}};
    };
    EXPECT_EQ(util::to_json(cls.custom_option_description()),
              Json::array({option("url", "URL", "str", nullptr),
                           option("debug_content", "Отладка содержимого", "bool", false),
                           option("debug_api", "Отладка API", "bool", false)}));

    // The options as stored and the fields expected from them. An unset `url` means that the
    // engine must report none at all, not an empty text.
    struct Case {
        const char* name;
        Json options;
        std::optional<std::string> url;
        bool debug_content;
        bool debug_api;
    };
    // A text counts as true only if it spells "true", in capitals or not; "yes" and "1" are false
    // and raise no error. JSON booleans are taken as they are.
    const std::vector<Case> cases{
        {"nothing given", Json::object(), std::nullopt, false, false},
        {"texts TRUE and true",
         {{"url", "http://bi.example"}, {"debug_content", "TRUE"}, {"debug_api", "true"}},
         "http://bi.example",
         true,
         true},
        {"other texts are false",
         {{"debug_content", "yes"}, {"debug_api", "1"}},
         std::nullopt,
         false,
         false},
        {"booleans", {{"debug_content", true}, {"debug_api", false}}, std::nullopt, true, false},
        {"an option of another engine is dropped",
         {{"workspace", "w1"}, {"host", "h"}, {"url", "u"}},
         "u",
         false,
         false},
    };
    for (const Case& c : cases) {
        const auto e = engine(c.options);
        // An ASSERT and not an EXPECT, because the lines below dereference the engine.
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->url(), c.url) << c.name;
        EXPECT_EQ(e->debug_content(), c.debug_content) << c.name;
        EXPECT_EQ(e->debug_api(), c.debug_api) << c.name;
        EXPECT_EQ(e->access_token(), std::nullopt) << c.name;
        // Matters in the last case, where the option was given; in the others it was never there.
        EXPECT_FALSE(e->custom_options().contains("workspace")) << c.name;
        // No option of the form is a key option: the key is the engine name's digest.
        EXPECT_EQ(e->key(), core::sha256_hex("foresight")) << c.name;
    }
}

TEST_F(Foresight, ItNeverSignsInAndItsOperationsDoNothing) {
    // A local HTTP peer stands in for the platform and keeps the requests it gets. The engine's
    // URL points to it, so a request sent by mistake would arrive and be seen.
    test::HttpPeer platform;
    const auto e = engine({{"url", platform.url("")}, {"debug_api", true}});
    // The calls are wrapped so that one loop can check each on its own. The last two differ in
    // that one also passes a method and a body, which must not change the refusal.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { e->init(); }, [&] { e->init_authentication(); },
                                            [&] { (void)e->api_call("/anything"); },
                                            [&] {
                                                (void)e->api_call("/model", "GET", Json{{"a", 1}});
                                            }}) {
        try {
            call();
            ADD_FAILURE() << "nothing thrown";
        } catch (const util::KnownError& error) {
            EXPECT_STREQ(error.what(), "Authentication type not supported");
        }
    }
    // Looked at after all four calls: the exception alone would not show whether something had
    // been sent before it was thrown.
    EXPECT_TRUE(platform.requests().empty());

    Json first = e->check();
    EXPECT_EQ(first, Json({{"status", "error"}}));
    // Changing one answer must not show in the next, so a caller may add to what it received.
    first["status"] = "changed";
    EXPECT_EQ(e->check(), Json({{"status", "error"}}));
    // The options of the form and an unknown one are treated alike: there is nothing to look up
    // and no error.
    for (const char* name : {"url", "debug_api", "workspace"})
        EXPECT_EQ(e->update_custom_option(name), std::nullopt);
    EXPECT_EQ(e->request("Execute", "<Execute/>"), std::nullopt);
    // There is no stream object at all, so a caller must test the pointer before asking for rows.
    EXPECT_EQ(e->exec("SELECT 1"), nullptr);
    const core::Reporter report = e->execute_query("SELECT 1");
    EXPECT_EQ(report.error, "");
    // An empty error does not mean that there are rows here: the report has neither an error nor a
    // stream.
    EXPECT_EQ(report.streamer, nullptr);
}

TEST_F(Foresight, TheBackendIsAnEmptyCube) {
    try {
        // The constructor itself looks up the connection, so an unknown key fails at once and
        // leaves no backend to call.
        olap::ForesightBackend missing("no-such-key");
        ADD_FAILURE() << "constructed";
    } catch (const xmla::XMLAError& error) {
        EXPECT_EQ(error.code(), "404");
        EXPECT_EQ(error.message(), "Соединение не найдено");
    }
    (void)store_connection("fs-key", "foresight", {{"url", "http://bi.example"}});
    // Works because a connection was stored under this key just before; its URL is never called
    // for the empty answers below.
    olap::ForesightBackend backend("fs-key");
    mdxparse::Item item;
    item.table = "Sales";
    item.column = "Region";
    mdxparse::Query query;
    query.columns = {item};
    mdxparse::MDFilter north;
    north.item = item;
    north.values = {"North"};
    // The query asks for one column and filters on the same one, so the empty results are not due
    // to an empty question.
    query.filters = {north};
    // A forced and an ordinary refresh must both leave the cube empty.
    for (bool force : {false, true}) {
        backend.update_meta(force);
        EXPECT_TRUE(backend.get_tables().empty());
        EXPECT_TRUE(backend.get_members().empty());
        EXPECT_TRUE(backend.get_measures().empty());
        EXPECT_EQ(backend.get_count(item), 0);
        // Two kinds of "nothing" are told apart: the list of values exists and is empty, hence the
        // dereference, while the data of a query is absent altogether.
        EXPECT_TRUE(backend.get_values(item, query.filters.front())->empty());
        EXPECT_EQ(backend.get_data(query), std::nullopt);
        EXPECT_EQ(backend.get_table_data(query), std::nullopt);
    }
    try {
        (void)backend.exec_dax("EVALUATE x");
        ADD_FAILURE() << "DAX ran";
    } catch (const xmla::XMLAError& error) {
        // The code is the same as for a missing connection, so only the message tells the two
        // errors apart.
        EXPECT_EQ(error.code(), "404");
        EXPECT_EQ(error.message(), "DAX not supported");
    }
}

}  // namespace
}  // namespace vexa::sqlengines
