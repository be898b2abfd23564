#pragma once
// The chain of layers every request passes on its way to the router: each layer gets the request
// and the next step, and may answer itself, change the request, or change the answer of the next
// step (CORS headers, turning errors into answers). Built once at start-up; the resulting handler
// keeps no state of its own and may be called from many threads at once when its parts may.

#include <functional>
#include <vector>

#include "http/router.hpp"

namespace vexa::http {

//! One layer: answers `request`, normally by calling `next(request)` somewhere inside.
using Layer = std::function<Response(Request& request, const Handler& next)>;

//! Builds the handler that runs `layers` in order, the first outermost, around `endpoint`.
//! Throws std::invalid_argument when a layer or the endpoint is empty.
[[nodiscard]] Handler chain_layers(std::vector<Layer> layers, Handler endpoint);

}  // namespace vexa::http
