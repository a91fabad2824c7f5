// The test program: one PE32 image with a single section that holds the code
// ("xor eax, eax; ret") and, behind it, the test marker with a line end. The
// section is large enough for the image to fall inside the size window the
// identification judges (16 to 192 KiB).
#include "cli/test_program.h"

#include <array>
#include <string>

namespace tk::cli {
namespace {

constexpr uint32_t kLfanew = 0x40;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kSectionRva = 0x1000;
constexpr uint32_t kSectionSize = 0x4000;  // the whole file is then 16.5 KiB
constexpr uint32_t kImageBase = 0x400000;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kOptionalHeaderSize = 0xE0;
constexpr uint16_t kExecutable32Bit = 0x0102;  // executable image, 32-bit machine
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kConsoleSubsystem = 3;
constexpr uint32_t kCodeReadExecute = 0x60000020;
constexpr uint32_t kMarkerOffset = 0x100;  // inside the section

// Each byte XOR 0x5A: the set-B marker. The mask is read at run time so the
// compiler cannot fold the clear text into the program.
constexpr uint8_t kMaskedMarker[] = {0x0E, 0x1B, 0x08, 0x14, 0x11, 0x13, 0x16, 0x16, 0x1F, 0x08, 0x77,
                                     0x0E, 0x1F, 0x09, 0x0E, 0x77, 0x09, 0x1B, 0x17, 0x0A, 0x16, 0x1F};
volatile uint8_t gMarkerMask = 0x5A;

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void U16(size_t at, uint16_t value) {
    bytes_[at] = static_cast<uint8_t>(value);
    bytes_[at + 1] = static_cast<uint8_t>(value >> 8);
  }
  void U32(size_t at, uint32_t value) {
    U16(at, static_cast<uint16_t>(value));
    U16(at + 2, static_cast<uint16_t>(value >> 16));
  }
  void Bytes(size_t at, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) bytes_[at + i] = static_cast<uint8_t>(text[i]);
  }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

std::vector<uint8_t> BuildTestProgram() {
  std::vector<uint8_t> bytes(kHeadersSize + kSectionSize, 0);
  Writer w(bytes);
  w.Bytes(0, "MZ");
  w.U32(0x3C, kLfanew);

  const size_t coff = kLfanew + 4;
  w.Bytes(kLfanew, std::string("PE\0\0", 4));
  w.U16(coff + 0, kMachineI386);
  w.U16(coff + 2, 1);  // one section
  w.U16(coff + 16, kOptionalHeaderSize);
  w.U16(coff + 18, kExecutable32Bit);

  const size_t opt = coff + 20;
  w.U16(opt + 0, kPe32Magic);
  w.U32(opt + 4, kSectionSize);  // size of code
  w.U32(opt + 16, kSectionRva);  // entry point
  w.U32(opt + 20, kSectionRva);  // base of code
  w.U32(opt + 28, kImageBase);
  w.U32(opt + 32, kSectionAlignment);
  w.U32(opt + 36, kFileAlignment);
  w.U16(opt + 40, 4);  // operating system version 4.0
  w.U16(opt + 48, 4);  // subsystem version 4.0
  w.U32(opt + 56, kSectionRva + kSectionSize);  // size of image
  w.U32(opt + 60, kHeadersSize);
  w.U16(opt + 68, kConsoleSubsystem);
  w.U32(opt + 72, 0x100000);  // stack reserve
  w.U32(opt + 76, 0x1000);    // stack commit
  w.U32(opt + 80, 0x100000);  // heap reserve
  w.U32(opt + 84, 0x1000);    // heap commit
  w.U32(opt + 92, 16);        // data directories, all empty

  const size_t section = opt + kOptionalHeaderSize;
  w.Bytes(section, ".text");
  w.U32(section + 8, kSectionSize);
  w.U32(section + 12, kSectionRva);
  w.U32(section + 16, kSectionSize);
  w.U32(section + 20, kHeadersSize);
  w.U32(section + 36, kCodeReadExecute);

  const std::array<uint8_t, 3> code = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
  for (size_t i = 0; i < code.size(); ++i) bytes[kHeadersSize + i] = code[i];
  std::string marker(sizeof kMaskedMarker, '\0');
  const uint8_t mask = gMarkerMask;
  for (size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<char>(kMaskedMarker[i] ^ mask);
  w.Bytes(kHeadersSize + kMarkerOffset, marker + "\r\n");
  return bytes;
}

}  // namespace tk::cli
