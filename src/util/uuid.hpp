#pragma once
// Time-based (version 1) UUIDs, the keys of the system's stored items. Timestamps count 100 ns
// since 1582-10-15 and strictly increase within the process, also when called faster than the
// clock ticks or when the clock steps back; the 14-bit clock sequence and the 48-bit node are
// random, chosen once per process, the node with its multicast bit set as RFC 4122 asks of a
// node that is no hardware address (the machine's MAC address is never used). Thread-safe.

#include <string>

namespace vexa::util {

//! A new version-1 UUID as 36 lower-case characters ("1b4e28ba-2fa1-11d2-883f-b9a761bde3fb").
std::string uuid1();

}  // namespace vexa::util
