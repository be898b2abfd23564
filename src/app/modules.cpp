#include "app/modules.hpp"

#include <future>
#include <stdexcept>
#include <string>

#include "api/auth.hpp"
#include "api/connection.hpp"
#include "api/data_model.hpp"
#include "api/local_os.hpp"
#include "api/md_query.hpp"
#include "api/measure.hpp"
#include "api/query.hpp"
#include "api/tasks.hpp"
#include "api/tools.hpp"
#include "api/user_var.hpp"
#include "auth_engines/basic.hpp"
#include "auth_engines/keycloak.hpp"
#include "catalogue/auth_base.hpp"
#include "catalogue/compare.hpp"
#include "catalogue/connection_store.hpp"
#include "catalogue/data_model_store.hpp"
#include "catalogue/md_query.hpp"
#include "catalogue/measure_store.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/roles.hpp"
#include "catalogue/tasks.hpp"
#include "catalogue/user_var_store.hpp"
#include "core/engine_registry.hpp"
#include "core/security.hpp"
#include "logger_conf.hpp"
#include "mdxparse/version.hpp"
#include "olap/foresight_backend.hpp"
#include "olap/vaz_backend.hpp"
#include "olap/visiology_backend.hpp"
#include "sqlengines/clickhouse.hpp"
#include "sqlengines/csv.hpp"
#include "sqlengines/dbf.hpp"
#include "sqlengines/duckdb.hpp"
#include "sqlengines/excel.hpp"
#include "sqlengines/excel_b.hpp"
#include "sqlengines/firebird.hpp"
#include "sqlengines/foresight.hpp"
#include "sqlengines/hive.hpp"
#include "sqlengines/html.hpp"
#include "sqlengines/json.hpp"
#include "sqlengines/mssql.hpp"
#include "sqlengines/mysql.hpp"
#include "sqlengines/oracle.hpp"
#include "sqlengines/parquet.hpp"
#include "sqlengines/postgres.hpp"
#include "sqlengines/sqlite.hpp"
#include "sqlengines/trino.hpp"
#include "sqlengines/vaz.hpp"
#include "sqlengines/visiology.hpp"
#include "sqlengines/xmla_proxy_http.hpp"
#include "sqlengines/xmla_proxy_tcp.hpp"
#include "xmla/discover_handler.hpp"
#include "xmla/endpoint.hpp"
#include "xmla/execute_handler.hpp"
#include "xmla/proxy.hpp"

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
    catalogue::auth_base::init_tables();

    // Key material (core.security): the salt, the installation password and key, and the
    // default export key, settled before anything encrypts; the connection tables' upgrade
    // stores encrypted credential items.
    core::security::init_key_material();

    // State tables of the stored connections (connections, connection_settings,
    // connection_applied_settings), created or upgraded.
    catalogue::connection_store::init_tables();

    // Engines, each registering its engine classes in the engine registry, in this order:
    sqlengines::register_clickhouse();
    sqlengines::register_csv();
    sqlengines::register_dbf();
    sqlengines::register_duckdb();
    // sqlengines.vaz, loaded by the Excel engine before its own class is defined: the local
    // engine registers, then its context opens, then its connection row with the key "vaz" is
    // added.
    sqlengines::register_vaz();
    vaz_opened.get();
    sqlengines::EngineConnectionVAZ::create_record();
    sqlengines::register_excel();
    sqlengines::register_excel_binary();
    sqlengines::register_firebird();
    // sqlengines.foresight: the Foresight engine, then its backend "foresight".
    sqlengines::register_foresight();
    olap::register_foresight_backend();
    sqlengines::register_html();
    sqlengines::register_hive();
    sqlengines::register_json();
    sqlengines::register_mssql();
    sqlengines::register_mysql();
    sqlengines::register_oracle();
    sqlengines::register_parquet();
    sqlengines::register_postgres();
    sqlengines::register_sqlite();
    sqlengines::register_trino();
    // sqlengines.xmla_proxy_http, which loads sqlengines.xmla_proxy first:
    sqlengines::register_xmla_proxy_http();
    // sqlengines.xmla_proxy_tcp: Analysis Services over its own TCP transport.
    sqlengines::register_xmla_proxy_tcp();
    // sqlengines.visiology: the Visiology engine, then its backend "visiology".
    sqlengines::register_visiology();
    olap::register_visiology_backend();

    // Credential kinds, each registering itself under its name:
    auth_engines::register_basic();
    auth_engines::register_keycloak();
    catalogue::roles::init_role_settings();
    catalogue::roles::set_engine_kind_lookup(core::registered_engine_kind);

    // The routers' parts, in this order; each creates or upgrades the state tables it owns:
    // api.data_model: the measures first (a model's content is cleared with its measures),
    // then the data models (models, model_link, model_content).
    catalogue::measure_store::init_tables();
    catalogue::data_model_store::init_tables();
    // api.connection: its router owns no state tables (the connection framework's are up).
    // api.query: the saved-query catalogue (queries, fields).
    catalogue::query_store::init_tables();
    // api.user_var: the user variables (user_var).
    catalogue::user_var_store::init_tables();
    // api.md_query: the saved MDX queries (md_queries), upgraded from the stored version.
    catalogue::md_query::init_tables();
    // The XMLA server: its OLAP backends and schema rowsets register here.
    // xmla.main: the Discover dispatch sets its handler (the catalogue of schema rowsets is
    // built on its first use).
    xmla::init_discover();
    // xmla.execute_handler: the MDX execution sets its handler.
    xmla::register_execute_handler();
    // xmla.vaz_backend: the backend of the data models registers as "vaz", the backend the
    // route type local builds.
    olap::register_vaz_backend();
    // xmla.proxy: nothing to load; its router is included below.
    // api.measure: its table (measures) is up with the data models'.
    // api.local_os: nothing to load; its router is included first below.
    // api.tasks: the tasks and batches (tasks, batches and their indexes), created at every
    // start without a version check.
    catalogue::tasks::create_tables();
    // api.tools: the comparison takes its metadata row limit from the settings as they are now.
    catalogue::compare::init_defaults();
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
    api.include(api::local_os::router());
    api.include(api::data_model::router());
    api.include(api::connection::router());
    api.include(api::query::router());
    api.include(api::md_query::router());
    api.include(xmla::router());
    api.include(xmla::proxy_router());
    api.include(api::user_var::router());
    api.include(api::measure::router());
    api.include(api::tasks::router());
    api.include(api::tools::router());
    api.include(api::auth::router());
}

}  // namespace vexa::app
