#pragma once
// The answer to a Discover request: the client names a schema rowset (RequestType) and narrows
// it (Restrictions); discover_exec finds the rowset in the catalogue (xmla/schema.hpp), makes
// its rows from the backend and answers the rowset inside DiscoverResponse/return.
//
// Every request writes its request type as one line to standard output. Runs on the request's
// thread with the backend's serve_mutex() held by the endpoint; keeps no state.

#include "xml/document.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"

namespace vexa::xmla {

//! The DiscoverResponse of the Discover element `content` (children found by local name, the
//! first of each). Throws XMLAError "11" ("Unsupported Discover request " and the name) for a
//! name the catalogue does not hold, util::ValueError (fault "13") for a request without
//! RequestType or without Restrictions (checked before the name is looked up), and what the
//! rowset throws. The answer owns its rows.
[[nodiscard]] ContentPtr discover_exec(const xml::Element& content, XMLABackend& backend);

//! Sets discover_exec as the endpoint's Discover handler. Start-up only.
void init_discover();

}  // namespace vexa::xmla
