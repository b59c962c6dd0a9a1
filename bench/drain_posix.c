// The plain parent's system calls on POSIX: posix_spawnp with both output
// streams on pipes, poll(2) on the two read ends, waitpid(2).
#define _GNU_SOURCE  // pipe2
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drain.h"

extern char** environ;

static int failed(const char* what, int error) {
  fprintf(stderr, "vantrel-bench-drain: %s: %s\n", what, strerror(error));
  return -1;
}

// Reads until both streams end; a read end that ends is closed and set to -1.
static int drain_open(int read_ends[2], struct kept_bytes streams[2]) {
  struct pollfd polled[2] = {{read_ends[0], POLLIN, 0}, {read_ends[1], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return failed("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      size_t room = 0;
      char* into = kept_bytes_room(&streams[i], &room);
      const ssize_t got = read(polled[i].fd, into, room);
      if (got < 0) {
        if (errno == EINTR) continue;
        return failed("read", errno);
      }
      if (got == 0) {
        close(polled[i].fd);
        polled[i].fd = -1;  // poll passes over negative descriptors
        read_ends[i] = -1;
        --open_streams;
        continue;
      }
      if (kept_bytes_took(&streams[i], (size_t)got) != 0) return failed("keeping the output", ENOMEM);
    }
  }
  return 0;
}

// Both pipes are read as soon as either has bytes, so that the tool never
// stalls on one full pipe. Each read end is closed when it is done with, on a
// failure too, so that a tool still writing ends rather than waits.
static int drain(int read_ends[2], struct kept_bytes streams[2]) {
  const int drained = drain_open(read_ends, streams);
  for (int i = 0; i < 2; ++i) {
    if (read_ends[i] >= 0) close(read_ends[i]);
  }
  return drained;
}

int drain_tool(char** argv, struct kept_bytes streams[2], int* exit_status) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return failed("pipe2", errno);
  if (pipe2(err, O_CLOEXEC) != 0) return failed("pipe2", errno);
  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return failed("posix_spawn_file_actions_init", error);
  // dup2 clears close-on-exec on the copies, so only they reach the tool.
  if ((error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (error = posix_spawn_file_actions_adddup2(&actions, out[1], 1)) != 0 ||
      (error = posix_spawn_file_actions_adddup2(&actions, err[1], 2)) != 0)
    return failed("posix_spawn_file_actions", error);
  pid_t child = 0;
  error = posix_spawnp(&child, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return failed(argv[0], error);
  close(out[1]);
  close(err[1]);
  int read_ends[2] = {out[0], err[0]};
  const int drained = drain(read_ends, streams);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failed("waitpid", errno);
  }
  if (drained != 0) return drained;
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

int write_stream(int stream, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(stream, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failed("write", errno);
      return -1;
    }
    bytes += written;
    size -= (size_t)written;
  }
  return 0;
}
