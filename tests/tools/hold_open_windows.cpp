// Holds a file open as a virus scanner or an indexer would, for the tests of
// the payload write: `vantrel-hold-open PATH SHARE` opens the existing file
// PATH for reading with the share mode SHARE (a sum of FILE_SHARE_READ 1,
// FILE_SHARE_WRITE 2 and FILE_SHARE_DELETE 4), writes "holding" to standard
// output, and keeps the file open until its standard input ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vantrel-hold-open PATH SHARE\n", stderr);
    return 2;
  }
  const DWORD share = std::strtoul(argv[2], nullptr, 0);
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "vantrel-hold-open: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::puts("holding");
  std::fflush(stdout);
  char buffer[256];
  DWORD count = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count > 0) {
  }
  CloseHandle(file);
  return 0;
}
