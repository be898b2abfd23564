/*
 * Reads expected documents below the source tree's tests folder, passing 16 MiB as the size
 * argument.
 */
#include "support/golden.hpp"

#include "util/input_file.hpp"

namespace vexa::test {

std::string read_golden(std::string_view relative) {
    return util::read_file(std::string(VEXA_SOURCE_DIR) + "/tests/" + std::string(relative),
                           std::size_t{16} << 20);
}

}  // namespace vexa::test
