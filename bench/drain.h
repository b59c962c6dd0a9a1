// The benchmark's plain parent for a tool: the tool started with both output
// streams on pipes, both drained at once, every byte kept in memory. The
// system calls are in drain_posix.c and drain_windows.c.
#ifndef VANTREL_BENCH_DRAIN_H
#define VANTREL_BENCH_DRAIN_H

#include <stddef.h>

// Each read asks for at most this many bytes, as the updater's capture does.
#define DRAIN_READ_SIZE (64 * 1024)

struct kept_bytes {
  char* data;
  size_t size;
  size_t capacity;
  // Where a read goes while the buffer is full (see kept_bytes_room).
  char spill[DRAIN_READ_SIZE];
};

// Where the next read puts its bytes, and in *room how many it may take: the
// free end of the buffer, or, once the buffer is full, the spill area, so that
// the buffer grows only when more bytes do come (as the updater's does), not
// for the read that finds the end of the stream.
char* kept_bytes_room(struct kept_bytes* kept, size_t* room);

// Counts `got` bytes that a read put where kept_bytes_room said; those in the
// spill area go into the buffer, doubled (realloc) as often as that needs.
// Returns 0, or -1 when memory runs out.
int kept_bytes_took(struct kept_bytes* kept, size_t got);

// Starts argv[0] (searched as the system searches a command) with the
// arguments argv[1..], standard input on the null device, drains its standard
// output into streams[0] and its standard error into streams[1] until both
// end, and waits for it. Returns 0 and sets *exit_status, or prints why on
// standard error and returns -1.
int drain_tool(char** argv, struct kept_bytes streams[2], int* exit_status);

// Writes all the bytes to standard output (stream 1) or standard error
// (stream 2), as they are; returns 0, or -1 on a failed write.
int write_stream(int stream, const char* bytes, size_t size);

#endif
