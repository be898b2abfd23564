#pragma once
// An owned POSIX file descriptor (a file, a socket, a pipe end), closed when it goes; -1 is empty.

#include <unistd.h>

#include "util/c_handle.hpp"

namespace vexa::util {

using FileDescriptor = CHandle<int, ::close, -1>;

}  // namespace vexa::util
