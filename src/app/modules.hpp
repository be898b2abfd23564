#pragma once
// The parts of the service that start-up brings up, in their binding order, in one place:
// registrations (engines, credential kinds, OLAP backends, schema rowsets), the creation and
// upgrade of every part's state tables, the local analytic context, and the API's routers.
// Each part's owner adds its call at its marked place in modules.cpp; nothing registers itself
// from a static initialiser.
//
// Both functions run once, on the main thread, before the server accepts a connection.

#include "http/api.hpp"

namespace vexa::app {

//! Brings every part up in order. State tables are created when missing and upgraded against
//! the version the state database had when it was opened (state_db()->user_version()), so this
//! runs after init_state_db() and before the new version is stored. Throws what a part throws;
//! the start then fails.
void load_modules();

//! Includes the API's routers into `api` in their order, each under its own prefix.
void include_routers(http::Api& api);

}  // namespace vexa::app
