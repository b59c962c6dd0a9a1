// The plain parent's system calls on Windows: CreateProcessA with both output
// streams on named pipes, overlapped ReadFile on the two read ends with
// WaitForMultipleObjects, then WaitForSingleObject and GetExitCodeProcess.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drain.h"

static int failed(const char* what) {
  fprintf(stderr, "vantrel-bench-drain: %s: error %lu\n", what, (unsigned long)GetLastError());
  return -1;
}

// The command line that the C runtime of the tool splits back into argv.
static char* command_line(char** argv) {
  size_t room = 1;
  for (char** arg = argv; *arg != NULL; ++arg) room += 2 * strlen(*arg) + 3;
  char* line = malloc(room);
  if (line == NULL) return NULL;
  char* end = line;
  for (char** arg = argv; *arg != NULL; ++arg) {
    if (arg != argv) *end++ = ' ';
    const int quoted = **arg == '\0' || strpbrk(*arg, " \t\"") != NULL;
    if (quoted) *end++ = '"';
    size_t backslashes = 0;
    for (const char* c = *arg; *c != '\0'; ++c) {
      if (*c == '\\') {
        ++backslashes;
      } else {
        // Backslashes before a quote are doubled, and the quote escaped.
        if (*c == '"') {
          for (size_t k = 0; k <= backslashes; ++k) *end++ = '\\';
        }
        backslashes = 0;
      }
      *end++ = *c;
    }
    if (quoted) {
      for (size_t k = 0; k < backslashes; ++k) *end++ = '\\';
      *end++ = '"';
    }
  }
  *end = '\0';
  return line;
}

struct pipe_stream {
  HANDLE read_end;  // overlapped, not inherited
  HANDLE event;
  OVERLAPPED overlapped;
  struct kept_bytes* kept;
  int reading;
};

static int make_pipe(struct pipe_stream* stream, HANDLE* write_end, SECURITY_ATTRIBUTES* inheritable) {
  static unsigned serial = 0;
  char name[64];
  snprintf(name, sizeof name, "\\\\.\\pipe\\vantrel-bench-drain-%lu-%u", (unsigned long)GetCurrentProcessId(),
           serial++);
  stream->read_end = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, DRAIN_READ_SIZE, 0, NULL);
  if (stream->read_end == INVALID_HANDLE_VALUE) return failed("CreateNamedPipeA");
  *write_end = CreateFileA(name, GENERIC_WRITE, 0, inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (*write_end == INVALID_HANDLE_VALUE) return failed("CreateFileA");
  stream->event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (stream->event == NULL) return failed("CreateEventA");
  return 0;
}

static int is_end(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

// Starts the next read into the kept bytes; at the end of the stream none is
// outstanding afterwards.
static int start_read(struct pipe_stream* stream) {
  size_t room = 0;
  char* into = kept_bytes_room(stream->kept, &room);
  memset(&stream->overlapped, 0, sizeof stream->overlapped);
  stream->overlapped.hEvent = stream->event;
  if (ReadFile(stream->read_end, into, (DWORD)room, NULL, &stream->overlapped) || GetLastError() == ERROR_IO_PENDING) {
    stream->reading = 1;
    return 0;
  }
  return is_end(GetLastError()) ? 0 : failed("ReadFile");
}

static int finish_read(struct pipe_stream* stream) {
  DWORD got = 0;
  stream->reading = 0;
  if (!GetOverlappedResult(stream->read_end, &stream->overlapped, &got, FALSE)) {
    return is_end(GetLastError()) ? 0 : failed("GetOverlappedResult");
  }
  if (kept_bytes_took(stream->kept, got) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed("keeping the output");
  }
  return start_read(stream);
}

// Waits for whichever read completes first, until both streams have ended.
// When both are done at once, the stream not served last goes first.
static int drain(struct pipe_stream streams[2]) {
  for (int i = 0; i < 2; ++i) {
    if (start_read(&streams[i]) != 0) return -1;
  }
  int first = 0;
  for (;;) {
    HANDLE events[2];
    struct pipe_stream* waiting[2];
    DWORD count = 0;
    for (int k = 0; k < 2; ++k) {
      struct pipe_stream* stream = &streams[(first + k) % 2];
      if (!stream->reading) continue;
      events[count] = stream->event;
      waiting[count++] = stream;
    }
    if (count == 0) return 0;
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, INFINITE);
    if (woke - WAIT_OBJECT_0 >= count) return failed("WaitForMultipleObjects");
    struct pipe_stream* ready = waiting[woke - WAIT_OBJECT_0];
    first = ready == &streams[0] ? 1 : 0;
    if (finish_read(ready) != 0) return -1;
  }
}

int drain_tool(char** argv, struct kept_bytes streams[2], int* exit_status) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  struct pipe_stream pipes[2] = {{.kept = &streams[0]}, {.kept = &streams[1]}};
  HANDLE write_ends[2];
  for (int i = 0; i < 2; ++i) {
    if (make_pipe(&pipes[i], &write_ends[i], &inheritable) != 0) return -1;
  }
  HANDLE null_device =
      CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, NULL);
  if (null_device == INVALID_HANDLE_VALUE) return failed("CreateFileA NUL");
  char* line = command_line(argv);
  if (line == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed("command line");
  }
  STARTUPINFOA startup = {.cb = sizeof startup, .dwFlags = STARTF_USESTDHANDLES};
  startup.hStdInput = null_device;
  startup.hStdOutput = write_ends[0];
  startup.hStdError = write_ends[1];
  PROCESS_INFORMATION process;
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return failed(argv[0]);
  free(line);
  // Only the tool holds the write ends now, so each read ends when it does.
  CloseHandle(process.hThread);
  CloseHandle(null_device);
  CloseHandle(write_ends[0]);
  CloseHandle(write_ends[1]);
  const int drained = drain(pipes);
  // A read still outstanding after a failure is cancelled before the process
  // is waited for, so that the tool does not wait on a full pipe.
  for (int i = 0; i < 2; ++i) {
    if (pipes[i].reading && CancelIo(pipes[i].read_end)) {
      DWORD got = 0;
      GetOverlappedResult(pipes[i].read_end, &pipes[i].overlapped, &got, TRUE);
    }
    CloseHandle(pipes[i].read_end);
    CloseHandle(pipes[i].event);
  }
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) return failed("WaitForSingleObject");
  if (!GetExitCodeProcess(process.hProcess, &code)) return failed("GetExitCodeProcess");
  CloseHandle(process.hProcess);
  if (drained != 0) return drained;
  *exit_status = (int)code;
  return 0;
}

int write_stream(int stream, const char* bytes, size_t size) {
  HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    const DWORD piece = size > 0x40000000 ? 0x40000000 : (DWORD)size;
    if (!WriteFile(handle, bytes, piece, &written, NULL)) return failed("WriteFile");
    bytes += written;
    size -= written;
  }
  return 0;
}
