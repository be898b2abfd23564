#pragma once
// The process's allocator set for results: batches of a hundred thousand rows allocate and free
// buffers of megabytes again and again, which glibc by default maps and unmaps each time (and
// trims from the heap's top), so that every batch pays for fresh pages. Kept instead, a
// streamed answer reads its batches about three times as fast.

namespace vexa::util {

//! Serves blocks of up to 32 MiB from the heap and keeps up to 64 MiB free at a heap's top. Call
//! once, at the start of the process, before threads exist.
void tune_allocator();

}  // namespace vexa::util
