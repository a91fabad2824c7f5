// tk_embed_signatures: compiles the shipped signature sources at build time
// into a C++ file that carries the scrambled sets as byte arrays.
//
//   tk_embed_signatures --key HEX -o OUT.cpp [--raw-a A.bin --raw-b B.bin] SET_A_SOURCE SET_B_SOURCE
//
// --raw-a and --raw-b also write the two stored blobs as they are, for the
// Windows program's resources 130 and 131.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "signatures/scramble.h"
#include "signatures/signature_format.h"
#include "signatures/signature_source.h"
#include "signatures/signature_writer.h"

namespace {

bool Compile(const std::string& path, uint32_t key, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tk::SourceError error;
  auto contents = tk::CompileSignatureSource(text, path, error);
  if (!contents) {
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    return false;
  }
  auto plain = tk::WriteSignatureSet(*contents);
  if (!plain) {
    std::fprintf(stderr, "%s: the set does not fit the stored format\n", path.c_str());
    return false;
  }
  out = std::move(*plain);
  tk::DescrambleSignatureResource(out, key);
  return true;
}

void Array(std::ostream& out, const char* name, const std::vector<uint8_t>& bytes) {
  out << "constexpr uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ",";
  }
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyText, output, rawA, rawB;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) keyText = argv[++i];
    else if (arg == "-o" && i + 1 < argc) output = argv[++i];
    else if (arg == "--raw-a" && i + 1 < argc) rawA = argv[++i];
    else if (arg == "--raw-b" && i + 1 < argc) rawB = argv[++i];
    else sources.push_back(arg);
  }
  auto key = tk::ParseKeyText(keyText);
  if (!key || output.empty() || sources.size() != 2) {
    std::fprintf(stderr, "usage: tk_embed_signatures --key HEX -o OUT.cpp SET_A_SOURCE SET_B_SOURCE\n");
    return 2;
  }
  // A key byte of 0x00 would leave every fourth byte of the sets in clear,
  // and one of 0x80 every fourth byte of set A's flipped form.
  for (int shift = 0; shift < 32; shift += 8) {
    uint8_t byte = static_cast<uint8_t>(*key >> shift);
    if (byte == 0x00 || byte == 0x80) {
      std::fprintf(stderr, "the signature key %s has a byte 00 or 80, which would leave set bytes in clear\n",
                   keyText.c_str());
      return 2;
    }
  }
  std::vector<uint8_t> setA, setB;
  if (!Compile(sources[0], *key, setA) || !Compile(sources[1], *key, setB)) return 1;

  std::ostringstream out;
  out << "// Generated at build time from the signature sources; do not edit.\n"
      << "#include \"signatures/load_signatures.h\"\n\nnamespace tk {\nnamespace {\n\n";
  Array(out, "kSetA", setA);
  Array(out, "kSetB", setB);
  out << "\n}  // namespace\n\n"
      << "std::optional<ByteView> ShippedSignatureResource(int id) {\n"
      << "  if (id == " << tk::sigformat::kResourceSetA << ") return ByteView(kSetA, sizeof kSetA);\n"
      << "  if (id == " << tk::sigformat::kResourceSetB << ") return ByteView(kSetB, sizeof kSetB);\n"
      << "  return std::nullopt;\n}\n\n"
      << "uint32_t ShippedSignatureKey() { return " << *key << "u; }\n\n}  // namespace tk\n";
  auto write = [](const std::string& path, const char* bytes, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes, static_cast<std::streamsize>(size));
    if (file.flush()) return true;
    std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
    return false;
  };
  const std::string text = out.str();
  if (!write(output, text.data(), text.size())) return 1;
  if (!rawA.empty() && !write(rawA, reinterpret_cast<const char*>(setA.data()), setA.size())) return 1;
  if (!rawB.empty() && !write(rawB, reinterpret_cast<const char*>(setB.data()), setB.size())) return 1;
  return 0;
}
