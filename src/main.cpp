#include <cstdio>

#include "mdxparse/version.hpp"

int main() {
    std::printf("vexa-database-proxy (mdxparse %s)\n", mdxparse::version());
    return 0;
}
