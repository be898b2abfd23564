#pragma once
// The /connection, /query and /variable routers in an application of their own (the service's
// layers, no server) over a test installation of the saved-query catalogue, with calls that
// drain streamed answers and helpers that store connections and queries through the routes.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/connection.hpp"
#include "api/query.hpp"
#include "api/user_var.hpp"
#include "api_caller.hpp"
#include "catalogue/roles.hpp"
#include "core/engine_registry.hpp"
#include "support/catalogue_env.hpp"

namespace vexa::test {

class QueryRouterTest : public CatalogueTest, public ApiCaller {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        catalogue::roles::set_engine_kind_lookup(core::registered_engine_kind);
        make_api({api::connection::router(), api::query::router(), api::user_var::router()});
    }
    void TearDown() override {
        catalogue::roles::set_engine_kind_lookup(nullptr);
        CatalogueTest::TearDown();
    }

    //! Saves a query through /query/add and answers its key.
    std::string add_saved(const std::string& name, const std::string& text,
                          const std::string& connection_key) {
        const Answer added = post("/query/add", {{"name", name},
                                                 {"query", text},
                                                 {"connection_key", connection_key},
                                                 {"description", nullptr}});
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("query_key", "");
    }
};

}  // namespace vexa::test
