// vantrel-bench-drain: the baseline that bench/ holds the updater's capture
// and whole runs against. It runs a command as the updater runs the flash
// tool and keeps what it prints, then either passes it on (the captured
// standard output to its own standard output, standard error to standard
// error, and the tool's exit status as its own) or, with --sizes, prints only
// "<stdout bytes> <stderr bytes> <exit status>" and ends with 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drain.h"

enum { own_failure = 125 };

char* kept_bytes_room(struct kept_bytes* kept, size_t* room) {
  const size_t free_bytes = kept->capacity - kept->size;
  if (free_bytes == 0) {
    *room = sizeof kept->spill;
    return kept->spill;
  }
  *room = free_bytes < DRAIN_READ_SIZE ? free_bytes : DRAIN_READ_SIZE;
  return kept->data + kept->size;
}

int kept_bytes_took(struct kept_bytes* kept, size_t got) {
  // A full buffer means that the read went into the spill area.
  if (kept->size < kept->capacity) {
    kept->size += got;
    return 0;
  }
  if (got == 0) return 0;
  size_t capacity = kept->capacity == 0 ? DRAIN_READ_SIZE : kept->capacity;
  while (capacity - kept->size < got) capacity *= 2;
  char* grown = realloc(kept->data, capacity);
  if (grown == NULL) return -1;
  memcpy(grown + kept->size, kept->spill, got);
  kept->data = grown;
  kept->capacity = capacity;
  kept->size += got;
  return 0;
}

int main(int argc, char** argv) {
  const int sizes_only = argc > 1 && strcmp(argv[1], "--sizes") == 0;
  char** command = argv + 1 + sizes_only;
  if (command[0] == NULL) {
    fputs("usage: vantrel-bench-drain [--sizes] PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  // Static: each holds its spill area.
  static struct kept_bytes streams[2];
  int exit_status = 0;
  if (drain_tool(command, streams, &exit_status) != 0) return own_failure;
  if (sizes_only) {
    char line[64];
    const int length = snprintf(line, sizeof line, "%llu %llu %d\n", (unsigned long long)streams[0].size,
                                (unsigned long long)streams[1].size, exit_status);
    return write_stream(1, line, (size_t)length) == 0 ? 0 : own_failure;
  }
  if (write_stream(1, streams[0].data, streams[0].size) != 0 || write_stream(2, streams[1].data, streams[1].size) != 0)
    return own_failure;
  free(streams[0].data);
  free(streams[1].data);
  return exit_status;
}
