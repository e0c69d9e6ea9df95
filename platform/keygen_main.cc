// zorvcore-keygen PATH: writes a new random key file, mode 0600, never
// overwriting an existing file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zorvcore/zorvcore.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr,
                 "usage: zorvcore-keygen PATH\n"
                 "Writes a new 64-byte key as 128 hexadecimal digits to PATH (mode 0600).\n"
                 "An existing PATH is never overwritten.\n");
    return argc == 2 ? 0 : 2;
  }
  if (TOLRACryptWriteNewKeyFile(argv[1]) != 0) {
    std::fprintf(stderr, "zorvcore-keygen: cannot write key file %s: %s\n", argv[1],
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
