// Preloaded into the updater (LD_PRELOAD) so that reading the tool's output
// fails as a broken medium would: read(2) on a pipe above the standard streams
// fails with EIO. Every other read is the system's own, so standard input
// from a file and the tool's reads of its own files work as ever.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  struct stat attributes {};
  if (fd > STDERR_FILENO && ::fstat(fd, &attributes) == 0 && S_ISFIFO(attributes.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ::syscall(SYS_read, fd, buffer, count);
}
