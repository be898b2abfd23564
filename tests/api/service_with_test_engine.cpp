// The service as shipped plus the SQLite preview engine of the tests, so that the end-to-end
// tests of the routers reach a real data source through the real start-up; built only with the
// tests and never shipped.

#include "app/startup.hpp"
#include "core/engine_registry.hpp"
#include "preview_engine.hpp"

int main() {
    // The registry is only read once the service runs; an engine entered before the start's
    // own registrations stands first in its order.
    vexa::core::engine_registry().register_engine(vexa::test::preview_sqlite_engine_class());
    return vexa::app::start();
}
