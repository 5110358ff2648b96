// The settings of the allocator the program is linked with (jemalloc; see
// src/server/CMakeLists.txt). Freed pages stay with the allocator for the
// next large buffer instead of going back after a time of their own: a
// request body, a reply or a file part of a megabyte or more is then made
// again without fresh pages, and the program gives its free memory back
// where it would trim (FreeMemory.h: ReturnFreeMemory purges every arena;
// a request body's block goes back as it is freed, FreeBuffer). Blocks of
// 16 MiB or more (whole-file replies, the largest bodies) come from an
// arena of their own that returns each as it is freed (jemalloc's default
// 8 MiB would send a download's parts there too). Threads are handed out
// of 16 arenas, whatever the number of CPUs (jemalloc's default is four a
// CPU): the program makes them all at its start (PrepareAllocatorArenas),
// each with 2 MiB of address space, so that a limit of the address space
// leaves the same room on every machine. The environment variable
// MALLOC_CONF still overrides these for a comparison.
extern "C" {
// Read by jemalloc at its first allocation.
extern const char* malloc_conf;
const char* malloc_conf = "narenas:16,dirty_decay_ms:-1,muzzy_decay_ms:-1,oversize_threshold:16777216";
}
