#include "mdxparse/version.hpp"

namespace mdxparse {

const char* version() noexcept { return "0.1.0"; }

}  // namespace mdxparse
