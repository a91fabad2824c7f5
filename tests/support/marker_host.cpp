// A program for process tests: it copies the bytes given as hexadecimal in
// its first argument into its own initialised data, which lies in the
// mapped image of its program file, prints one line and waits to be killed.
// The bytes come at run time so that no file of the tests holds them. With
// "hole" as its second argument it puts them behind a page of its image that
// it unmaps, so the image cannot be read in one piece.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Initialised, so it lives in the file-backed data of the image, not in bss.
volatile unsigned char gSlot[4096] = {1};
// Three pages of the same data: the middle one can be unmapped.
constexpr size_t kPage = 4096;
alignas(kPage) volatile unsigned char gPages[3 * kPage] = {1};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* hex = argv[1];
  size_t length = std::strlen(hex) / 2;
  if (length > sizeof(gSlot)) return 2;
  const bool hole = argc > 2 && std::strcmp(argv[2], "hole") == 0;
  volatile unsigned char* slot = hole ? gPages + 2 * kPage : gSlot;
  for (size_t i = 0; i < length; ++i) {
    int high = HexDigit(hex[2 * i]);
    int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return 2;
    slot[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (hole && munmap(const_cast<unsigned char*>(gPages + kPage), kPage) != 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
