#include "http/pipeline.hpp"

#include <stdexcept>
#include <utility>

namespace vexa::http {

Handler chain_layers(std::vector<Layer> layers, Handler endpoint) {
    if (!endpoint) throw std::invalid_argument("pipeline without endpoint");
    Handler next = std::move(endpoint);
    // Wrap from the innermost layer outwards, so the first layer ends up outermost.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (!*it) throw std::invalid_argument("empty layer in pipeline");
        next = [layer = std::move(*it), inner = std::move(next)](Request& request) {
            return layer(request, inner);
        };
    }
    return next;
}

}  // namespace vexa::http
