#include "app/modules.hpp"

#include <future>
#include <stdexcept>
#include <string>

#include "api/auth.hpp"
#include "api/connection.hpp"
#include "api/query.hpp"
#include "api/user_var.hpp"
#include "auth_engines/basic.hpp"
#include "core/auth_base.hpp"
#include "core/connection_store.hpp"
#include "core/engine_registry.hpp"
#include "core/roles.hpp"
#include "core/security.hpp"
#include "logger_conf.hpp"
#include "mdxparse/version.hpp"
#include "models/query_store.hpp"
#include "models/user_var_store.hpp"
#include "sqlengines/csv.hpp"
#include "sqlengines/duckdb_.hpp"
#include "sqlengines/json_.hpp"
#include "sqlengines/mysql_.hpp"
#include "sqlengines/parquet_.hpp"
#include "sqlengines/postgres.hpp"
#include "sqlengines/sqlite.hpp"
#include "sqlengines/vaz.hpp"

namespace vexa::app {

// Each "-> place of" line marks where the named part's call goes when that part is built.
void load_modules() {
    // Shared helpers (core.common) and the foundation (settings, log, state database) are up
    // before this runs.

    // The local analytic context takes tens of milliseconds to open, nearly all of it DuckDB's
    // own set-up: it opens on a thread of its own while the parts before its place load, and
    // its place waits for it, so an error of the opening still ends the start there. Nothing
    // before that place touches the context or its folder.
    std::future<void> vaz_opened = std::async(std::launch::async, sqlengines::init_vaz);

    // State tables owned by the credential store (core.auth_base): create or upgrade auth_data
    // and auth_tokens. They come before the connection tables, whose upgrade stores credential
    // items.
    core::auth_base::init_tables();

    // Key material (core.security): the salt, the installation password and key, and the
    // default export key, settled before anything encrypts; the connection tables' upgrade
    // stores encrypted credential items.
    core::security::init_key_material();

    // State tables of the stored connections (connections, connection_settings,
    // connection_applied_settings), created or upgraded.
    core::connection_store::init_tables();

    // Engines, each registering its engine classes in the engine registry, in this order:
    // -> place of sqlengines.clickhouse
    sqlengines::register_csv();
    // -> place of sqlengines.dbf_
    sqlengines::register_duckdb();
    // -> place of sqlengines.excel
    // -> place of sqlengines.excel_b
    // -> place of sqlengines.firebird_
    // -> place of sqlengines.foresight
    // sqlengines.vaz: the local engine's registration goes here, then its context opens, then
    // its connection row with the key "vaz" is added.
    sqlengines::register_vaz();
    vaz_opened.get();
    sqlengines::EngineConnectionVAZ::create_record();
    // -> place of sqlengines.html_
    // -> place of sqlengines.hive
    sqlengines::register_json();
    // -> place of sqlengines.mssql
    sqlengines::register_mysql();
    // -> place of sqlengines.oracle
    sqlengines::register_parquet();
    sqlengines::register_postgres();
    sqlengines::register_sqlite();
    // -> place of sqlengines.trino_
    // -> place of sqlengines.xmla_proxy_http
    // -> place of sqlengines.xmla_proxy_tcp
    // -> place of sqlengines.visiology

    // Credential kinds, each registering itself under its name:
    auth_engines::register_basic();
    // -> place of auth_engines.keycloak_
    core::roles::init_role_settings();
    core::roles::set_engine_kind_lookup(core::registered_engine_kind);

    // The routers' parts, in this order; each creates or upgrades the state tables it owns:
    // -> place of api.data_model
    // api.connection: its router owns no state tables (the connection framework's are up).
    // api.query: the saved-query catalogue (queries, fields).
    models::query_store::init_tables();
    // api.user_var: the user variables (user_var).
    models::user_var_store::init_tables();
    // -> place of api.md_query
    // The XMLA server: its OLAP backends and schema rowsets register here.
    // -> place of xmla.main
    // -> place of xmla.proxy
    // -> place of api.measure
    // -> place of api.local_os
    // -> place of api.tasks
    // -> place of api.tools
    // api.auth: its router owns no state tables (the credential store's are up).

    // The MDX parser library is linked, so the loader does not start the program without it; a
    // library of another interface (a copy left beside the program by another build) must not
    // serve it either.
    const std::string parser_version = mdxparse::version();
    if (!mdxparse::compatible_version(parser_version))
        throw std::runtime_error("mdxparse " + parser_version + " does not serve this program (" +
                                 mdxparse::k_header_version + " expected)");
    debug_log("mdxparse " + parser_version);
}

void include_routers(http::Api& api) {
    // In this order, each with the prefix it declares and no further one:
    // -> place of /local        (api.local_os)
    // -> place of /model        (api.data_model)
    api.include(api::connection::router());
    api.include(api::query::router());
    // -> place of /md_query     (api.md_query)
    // -> place of /xmla/{route_type}/{model_key}   (xmla.main)
    // -> place of /xmla_proxy/{connection_key}     (xmla.proxy)
    api.include(api::user_var::router());
    // -> place of /measure      (api.measure)
    // -> place of /tasks        (api.tasks)
    // -> place of /tools        (api.tools)
    api.include(api::auth::router());
}

}  // namespace vexa::app
