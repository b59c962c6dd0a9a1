// The benchmark's plain parent for a tool: the tool started with both output
// streams on pipes, both drained at once, every byte kept in memory. The
// system calls are in drain_posix.c and drain_windows.c.
#ifndef VANTREL_BENCH_DRAIN_H
#define VANTREL_BENCH_DRAIN_H

#include <stddef.h>

// Each read asks for this many bytes, as the updater's capture does.
#define DRAIN_READ_SIZE (64 * 1024)

struct kept_bytes {
  char* data;
  size_t size;
  size_t capacity;
};

// Room for DRAIN_READ_SIZE more bytes at data + size, the buffer doubled as
// often as that needs (realloc); NULL when memory runs out.
char* kept_bytes_room(struct kept_bytes* kept);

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
