/*
 * Gives callers the version text held in k_header_version, unchanged.
 */
#include "mdxparse/version.hpp"

namespace mdxparse {

const char* version() noexcept { return k_header_version; }

}  // namespace mdxparse
