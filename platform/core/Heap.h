#pragma once
// The allocator's hold on freed memory. glibc gives threads up to eight
// arenas per core and keeps what they freed: after hundreds of sessions, each
// on a thread of its own, a server with no session left kept hundreds of
// megabytes it no longer used.

namespace plib {

// At start, before the threads: a few arenas, as many as the cores the
// process may run on (at most 8).
void BoundHeapArenas();

// Called about once a second: when the heap has grown since it was last
// trimmed, and at least every half minute, the freed memory goes back to the system.
void TrimHeapWhenDue();

}  // namespace plib
