// vexa-database-proxy: the service. It takes no arguments; its address, port and log level
// come from its settings.

#include "app/startup.hpp"

int main() { return vexa::app::start(); }
