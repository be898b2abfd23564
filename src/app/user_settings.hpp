#pragma once
// The options table of the service's own settings: how each setting is shown to the add-in
// (label, value type, choices) and which of them the user may change (user_write). The settings
// module writes back exactly the user-writable ones. Built on first use, then fixed for the life
// of the process; thread-safe. Callers that fill in current values work on a copy.

#include <vector>

#include "models/common.hpp"

namespace vexa::app {

//! The table in its fixed order: port, logfile, state_db, have_default_password,
//! query_max_rows, meta_query_size, preview_size, log_level, vaz_on_disk.
const std::vector<models::UserOption>& user_options();

}  // namespace vexa::app
