#pragma once
// The process's allocator set for results: batches of a hundred thousand rows allocate and free
// buffers of megabytes again and again, which glibc by default maps and unmaps each time (and
// trims from the heap's top), so that every batch pays for fresh pages. Kept instead, a
// streamed answer reads its batches about three times as fast. What a heap keeps this way is
// given back when the service goes quiet (release_free_memory), and the heaps are few, so that
// a load of many threads does not leave each thread's heap holding its own share.

namespace vexa::util {

//! Serves blocks of up to 32 MiB from the heap, keeps up to 64 MiB free at a heap's top, and
//! makes at most k_heaps heaps for all threads together (unless MALLOC_ARENA_MAX says how many).
//! Call once, at the start of the process, before threads exist.
void tune_allocator();

//! Hands the free pages of every heap back to the system (malloc_trim). Takes each heap's lock
//! in turn, so it is for moments without work.
void release_free_memory() noexcept;

}  // namespace vexa::util
