// Writes the seed corpora of the harnesses, made by the test builders: one
// folder per harness under the folder given, one file per seed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/aplib_encoder.h"
#include "tests/support/fsg_builder.h"
#include "tests/support/hive_builder.h"
#include "tests/support/lzma_codecs.h"
#include "tests/support/lzma_stub_builder.h"
#include "tests/support/nrv_streams.h"
#include "tests/support/pe_builder.h"
#include "tests/support/signature_sets.h"
#include "tests/support/upx_fixture.h"
#include "tests/support/worm_files.h"
#include "unpack/lzmastub/lzma_stub_variants.h"

namespace {

// Output root shared by every Seed call; main sets it before any seeding function runs, and every
// seed lands at root/harness/name.
std::filesystem::path root;

// Creates the harness folder and its parents on demand, then writes the bytes in binary mode, so a
// name written twice replaces the earlier file.
void Seed(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto folder = root / harness;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
}
// Copies the characters byte for byte with no terminator added, so NULs embedded in text seeds
// survive.
void Seed(const std::string& harness, const std::string& name, const std::string& text) {
  Seed(harness, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string rather
// than an error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

void UpxSeeds() {
  using tk::upx::NrvAlgorithm;
  // Counts the six fixtures from three algorithms times two loops; it numbers the files upx-0 to
  // upx-5 and shifts the generator seeds (21 + n here, 5 + n below) for each fixture.
  int n = 0;
  for (const NrvAlgorithm algorithm : {NrvAlgorithm::k2B, NrvAlgorithm::k2D, NrvAlgorithm::k2E}) {
    for (const auto loop : {tk::test::UpxLoop::kPrimary, tk::test::UpxLoop::kAlternative}) {
      std::vector<uint8_t> payload = tk::test::CodeLikeBytes(0x600, 21 + n);
      uint32_t listEnd = 0;
      // The packed import list is appended to the payload and its offset returned; that offset
      // becomes options.importOffset, and the names base 0x40 given here is repeated as
      // options.namesBase.
      const uint32_t listAt = tk::test::AppendPackedImports(
          payload, {{"KERNEL32.DLL", 0x100, {std::string("ExitProcess"), uint16_t{3}}, 0xFF}}, 0x40, &listEnd);
      payload.insert(payload.end(), {0xF0, 0x04, 0x02, 0x00});
      tk::test::UpxFixtureOptions options;
      options.algorithm = algorithm;
      options.loop = loop;
      options.payload = payload;
      options.filter = std::pair<uint32_t, uint8_t>{3, 0x00};
      options.importShape = 2;
      options.importOffset = listAt;
      options.namesBase = 0x40;
      options.relocLoop = true;
      options.overlay = {1, 2, 3, 4};
      const auto fixture = tk::test::BuildUpxFixture(options);
      // The same packed file seeds both the unpacker harness and the identification harness.
      Seed("upx", "upx-" + std::to_string(n), fixture.file);
      Seed("identify", "upx-" + std::to_string(n), fixture.file);
      // The decoders' own seed: the stream alone after the choice byte.
      std::vector<uint8_t> stream = {static_cast<uint8_t>(algorithm == NrvAlgorithm::k2B   ? 0
                                                          : algorithm == NrvAlgorithm::k2D ? 1
                                                                                           : 2)};
      // Compressed from its own 0x400 code-like bytes, not from the fixture payload; for n = 2,
      // the k2D primary-loop pass, the generator seed is 7 and the choice byte is 1.
      const auto compressed = tk::test::NrvCompress(algorithm, tk::test::CodeLikeBytes(0x400, 5 + n));
      stream.insert(stream.end(), compressed.begin(), compressed.end());
      Seed("decoders", "nrv-" + std::to_string(n), stream);
      ++n;
    }
  }
}

void FsgSeeds() {
  // Each variant number also seeds the program generator; only variant 200 keeps the spec's
  // default stream starts, while the others get starts at 0 and 0x1000.
  for (const int variant : {133, 200, 131}) {
    tk::test::FsgPackSpec packing;
    packing.variant = variant;
    packing.program = tk::test::MakeProgramBytes(0x3000, static_cast<uint32_t>(variant));
    std::fill(packing.program.begin(), packing.program.begin() + 0x40, 0);
    packing.libraries = {{"KERNEL32.dll", tk::test::kFsgProgramRva, {{"ExitProcess", 0}, {"", 7}}}};
    if (variant != 200) packing.streamStarts = {0, 0x1000};
    packing.overlay = {9, 9, 9};
    const auto packed = tk::test::BuildFsgPacked(packing);
    Seed("fsg", "fsg-" + std::to_string(variant), packed.file);
    Seed("identify", "fsg-" + std::to_string(variant), packed.file);
  }
  // Choice byte 3 follows the NRV choices 0 to 2 in the decoders harness, and the aplib stream is
  // appended after it.
  std::vector<uint8_t> aplib = {3};
  const auto compressed = tk::test::CompressAplib(tk::test::MakeProgramBytes(0x800, 3));
  aplib.insert(aplib.end(), compressed.begin(), compressed.end());
  Seed("decoders", "aplib", aplib);
}

void LzmaSeeds() {
  const std::vector<uint8_t> plain = tk::test::CodeLikeBytes(0x800, 11);
  for (const unsigned lc : {0u, 3u}) {
    const auto encoded = tk::test::EncodeLzma(plain, lc);
    // An encoding that fails is skipped, leaving no decoder seed for that lc.
    if (!encoded) continue;
    // The stub builder takes the stream with its leading zero byte; the
    // decoder harness gets it after the choice byte (4 + 5 * lc).
    std::vector<uint8_t> decoder = {static_cast<uint8_t>(4 + 5 * lc)};
    // With lc 0 the choice byte is 4; with lc 3 it is 4 + 15 = 19. The encoded stream follows it.
    decoder.insert(decoder.end(), encoded->begin(), encoded->end());
    Seed("decoders", "lzma-lc" + std::to_string(lc), decoder);
  }
  // One stub file per variant table row, each with lc 3 and the same plain bytes; a row whose
  // encoding or build fails is skipped, so the row numbers in the folder can have gaps.
  for (size_t row = 0; row < tk::LzmaStubVariantTable.size(); ++row) {
    tk::test::LzmaStubRecipe recipe;
    recipe.row = row;
    recipe.lc = 3;
    const auto encoded = tk::test::EncodeLzma(plain, recipe.lc);
    if (!encoded) continue;
    recipe.stream = *encoded;
    // The declared destination size is the plain length, 0x800 bytes.
    recipe.destSize = static_cast<uint32_t>(plain.size());
    const auto build = tk::test::BuildLzmaStubFile(recipe);
    if (!build) continue;
    Seed("lzmastub", "row-" + std::to_string(row), build->file);
    // Only rows 0 and 1 also seed the identification harness.
    if (row < 2) Seed("identify", "lzmastub-" + std::to_string(row), build->file);
  }
}

// The infected file is worm, host and trailer in that order; the bare host also seeds the images
// and icons harnesses as an uninfected case.
void InfectSeeds() {
  const auto host = tk::test::PeCarrying(0x3000, {}, 7);
  const auto worm = tk::test::PeCarrying(0x8000, {}, 8);
  const auto infected = tk::test::Concat({worm, host, tk::test::InfectionTrailer()});
  Seed("images", "infected", infected);
  Seed("images", "plain", host);
  Seed("identify", "infected", infected);
  Seed("icons", "plain", host);
}

// The restoration harness reads two control bytes before the file: which
// images count as known worm samples (bit i: image i) and which mutating
// file operation fails (0: none).
void RestorationSeed(const std::string& name, uint8_t known, uint8_t failAt, const std::vector<uint8_t>& file) {
  // For example, known 0x03 with failAt 0 marks images 0 and 1 as known worm samples and lets
  // every file operation succeed.
  Seed("restoration", name, tk::test::Concat({std::vector<uint8_t>{known, failAt}, file}));
}

// A worm image, a host and the trailer.
std::vector<uint8_t> InfectedByTrailer() {
  // Uses the same sizes and generator seeds as worm and host in RestorationSeeds; the crafted
  // trailer-cut regression reuses it as well.
  return tk::test::Concat(
      {tk::test::PeCarrying(0x4400, {}, 21), tk::test::PlainPe(0x1800, 22), tk::test::InfectionTrailer()});
}

void RestorationSeeds() {
  using tk::test::Concat;
  const auto worm = tk::test::PeCarrying(0x4400, {}, 21);
  const auto host = tk::test::PlainPe(0x1800, 22);
  const auto payload = tk::test::PlainPe(0x1000, 23);
  const auto trailer = tk::test::InfectionTrailer();
  // A function-pointer alias that keeps the calls below short.
  const auto seed = RestorationSeed;
  const auto byTrailer = InfectedByTrailer();
  seed("trailer", 0x00, 0, byTrailer);
  // With no trailer, known 0x01 marks only image 0, the worm, as a known sample.
  seed("known-worm-image", 0x01, 0, Concat({worm, host}));
  seed("twice-infected", 0x01, 0, Concat({worm, worm, host, trailer, trailer}));
  // 0x03 sets bits 0 and 1, so both copies of the worm count as known.
  seed("host-is-the-worm", 0x03, 0, Concat({worm, worm}));
  seed("worm-alone", 0x01, 0, worm);
  seed("installer-host", 0x00, 0, Concat({worm, host, payload, trailer}));
  seed("clean-pair", 0x00, 0, Concat({host, payload}));
  // Each listed failAt makes that numbered mutating operation fail on the same trailer file,
  // giving the seeds trailer-fail-1 through trailer-fail-12; 0, the no-failure case, is used
  // above.
  for (uint8_t failAt : {1, 2, 3, 4, 5, 6, 8, 10, 12}) seed("trailer-fail-" + std::to_string(failAt), 0x00, failAt, byTrailer);
}

// The two source files come from the folder given as the second argument. Each one seeds the
// source compiler as text, and the set loader with the plain set built from it, under the same
// file name.
void SignatureSeeds(const std::filesystem::path& sources) {
  for (const char* name : {"set_a.sig", "set_b.sig"}) {
    const std::string source = ReadText(sources / name);
    Seed("signature_source", name, source);
    Seed("signature_set", name, tk::test::PlainSetFromSource(source));
  }
}

void TextSeeds() {
  Seed("page_cleaner", "frame", std::string(
      "<html><body><p>hello</p><iframe src=\"http://example.test/x.htm\" width=0 height=0></iframe>\n"
      "<IFRAME SRC=x.htm WIDTH=0 HEIGHT=0></IFRAME></body></html>"));
  // Tags are left open and nested with no closing bracket, so the cleaner meets unterminated
  // markup.
  Seed("page_cleaner", "unclosed", std::string("<iframe <iframe width=0 <iframe src=a height=0"));
  Seed("list_file", "two", std::string("C:\\WINDOWS\\rundl1.exe\r\nD:\\games\\setup.exe\r\n"));
  Seed("registry_file", "regedit4", std::string(
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\r\n"
      "\"load\"=\"C:\\\\WINDOWS\\\\rundl1.exe\"\r\n\"run\"=\"\"\r\n"));
}

// Users' hives with the start-up value among ordinary neighbours.
const std::string kStartupKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

tk::test::TestHive UserHive(std::vector<tk::test::TestHiveValue> values, uint32_t minor = 5) {
  return tk::test::BuildTestHive(tk::test::UserHiveWith(std::move(values)), minor);
}

const tk::test::TestHiveValue kDevice = {"Device", 1, tk::test::RegText(u"Printer,winspool")};
const tk::test::TestHiveValue kMixedLoad = {"load", 1, tk::test::RegText(u"c:\\tools\\tray.exe c:\\windows\\rundl1.exe")};

void HiveSeeds() {
  using tk::test::RegText;
  Seed("hive", "mixed-load", UserHive({kDevice, kMixedLoad}).bytes);
  Seed("hive", "load-alone-format-1.3", UserHive({{"load", 2, RegText(u"C:\\WINDOWS\\RUND1L.EXE")}}, 3).bytes);
  // The explicit length 20 keeps the trailing NUL: 8 bytes of the first path, a space, the 10
  // bytes of rundl1.exe and the NUL.
  Seed("hive", "binary-load", UserHive({{"load", 3, std::string("c:\\a.exe rundl1.exe\0", 20)}}).bytes);
  // A 20000-byte value of 'z' placed after the mixed load value.
  Seed("hive", "segmented-neighbour", UserHive({kMixedLoad, {"Blob", 3, std::string(20000, 'z')}}).bytes);
}

// The hostile hives a user's registry may be on an infected disk: each was
// written back broken, stopped the scan, or hid the worm's entry.
void HiveRegressions() {
  using tk::test::RegText;
  using tk::test::TestHive;
  // Every spoiled seed starts from the same two-value hive, applies one change through the lambda,
  // and is written under the hive harness.
  auto spoiled = [](const std::string& name, const std::function<void(TestHive&)>& spoil) {
    TestHive hive = UserHive({kDevice, kMixedLoad});
    spoil(hive);
    Seed("hive", name, hive.bytes);
  };
  // Returns a copy of the start-up key's cell record; cells.at throws if the key is missing.
  auto windows = [](TestHive& h) { return h.cells.at(kStartupKey); };
  // Overwrites the first slot of the value list with the second value's offset, so that value is
  // listed twice and the first is no longer listed.
  spoiled("value-listed-twice", [&](TestHive& h) { h.Put32(TestHive::At(windows(h).valueList), windows(h).values[1]); });
  // Points the field 8 bytes into the first value's cell at the second value's data cell, so both
  // values share one data cell.
  spoiled("shared-data-cell", [&](TestHive& h) { h.Put32(TestHive::At(windows(h).values[0]) + 8, windows(h).data[1]); });
  // Points the same field at the key cell of Software\Classes instead.
  spoiled("data-cell-is-a-key",
          [&](TestHive& h) { h.Put32(TestHive::At(windows(h).values[0]) + 8, h.cells.at("Software\\Classes").key); });
  // The 32-bit field at 0x28 is raised by 512 here, by 4096 and by 1 MiB in the next two seeds,
  // and set to 4096 in the fourth; the comma operator runs Seal after each change.
  spoiled("length-not-4k", [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + 512), h.Seal(); });
  spoiled("length-one-bin-long", [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + 4096), h.Seal(); });
  spoiled("length-past-file", [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + (1u << 20)), h.Seal(); });
  spoiled("length-short-of-bins", [](TestHive& h) { h.Put32(0x28, 4096), h.Seal(); });
  spoiled("segment-list-past-cell", [](TestHive& h) {
    // 0x00C86264 packs 'd' (0x64) and 'b' (0x62) into the low bytes and 200 (0xC8) from bit 16 up,
    // written as the first word of Software\Classes' second data cell.
    h.Put32(TestHive::At(h.cells.at("Software\\Classes").data[1]), 'd' | 'b' << 8 | 200u << 16);
  });
  spoiled("subkey-list-outside", [](TestHive& h) {
    // Sets the field 0x1C into the Windows NT key's cell to 0x7FFFFFF8.
    h.Put32(TestHive::At(h.cells.at("Software\\Microsoft\\Windows NT").key) + 0x1C, 0x7FFFFFF8);
  });
  Seed("hive", "type-16-neighbour", UserHive({kMixedLoad, {"Odd", 16, "abcdef"}}).bytes);
  // The 6-byte name embeds a NUL after load, and this value comes before the real mixed load
  // value.
  Seed("hive", "load-nul-name-first",
       UserHive({{std::string("load\0x", 6), 1, RegText(u"c:\\keep.exe")}, kMixedLoad}).bytes);
  // The escape \xD800 in the u-literal puts a lone high surrogate into the value's UTF-16 text.
  Seed("hive", "load-text-lone-surrogate",
       UserHive({{"load", 1, RegText(u"c:\\windows\\rundl1.exe c:\\x\xD800.exe")}}).bytes);
  tk::test::TestHiveKey hiveRoot = tk::test::UserHiveWith({kMixedLoad});
  // Indexes into the key tree built by UserHiveWith; the key inserted next becomes the first entry
  // of that subkey list.
  auto& microsoft = hiveRoot.subkeys[0].subkeys[1].subkeys;
  // The literal is split so that A is not swallowed by the \xD8 hex escape; with the explicit
  // length 4 the name is the bytes 0x00, 0xD8, 'A' and NUL.
  microsoft.insert(microsoft.begin(), tk::test::TestHiveKey{std::string("\x00\xD8" "A\0", 4), {}, {}, true});
  Seed("hive", "key-name-lone-surrogate", tk::test::BuildTestHive(hiveRoot).bytes);
}

// The crafted inputs that once crashed or blew the memory budget, written
// once into fuzz/regressions (kept there; made here so they can be remade).
void CraftedRegressions() {
  {
    // A UPX import list of 40 million ordinal entries in about 1 KiB.
    std::vector<uint8_t> payload(0x1000, 0);
    // Reserving 130 MiB up front lets the 40 million appended entries grow the payload without
    // repeated reallocation.
    payload.reserve(130u << 20);
    tk::test::PackedLibrary flood{"KERNEL32.DLL", 0x100, {}, 0xFF};
    flood.functions.assign(40'000'000, uint16_t{7});
    uint32_t listEnd = 0;
    const uint32_t listAt = tk::test::AppendPackedImports(payload, {flood}, 0, &listEnd);
    flood.functions = {};
    payload.push_back(0);
    tk::test::UpxFixtureOptions options;
    // Algorithm and loop keep their defaults; only the import shape and offset are set, and they
    // point at the flood.
    options.payload = std::move(payload);
    options.importShape = 2;
    options.importOffset = listAt;
    Seed("upx", "import-entry-flood", tk::test::BuildUpxFixture(options).file);
  }
  {
    // An FSG destination list whose fifteenth entry is not the end mark.
    tk::test::FsgPackSpec packing;
    packing.variant = 133;
    packing.program = tk::test::MakeProgramBytes(0x10000, 9);
    std::fill(packing.program.begin(), packing.program.begin() + 0x40, 0);
    packing.libraries = {{"A.dll", tk::test::kFsgProgramRva, {{"F", 0}}}};
    packing.streamStarts.clear();
    // Fills all 15 entries with starts 0, 0x1000 and so on up to 0xE000, all inside the
    // 0x10000-byte program.
    for (size_t i = 0; i < 15; ++i) packing.streamStarts.push_back(i * 0x1000);
    Seed("fsg", "destination-list-overflow", tk::test::BuildFsgPacked(packing).file);
    // An image of 240 MiB declared by the highest section of a small file.
    packing.streamStarts = {0};
    auto raised = tk::test::BuildFsgPacked(packing).file;
    // Reads e_lfanew, the little-endian offset of the PE header, from 0x3C.
    const uint32_t lfanew = static_cast<uint32_t>(raised[0x3C] | raised[0x3D] << 8);
    const uint16_t sections = static_cast<uint16_t>(raised[lfanew + 6] | raised[lfanew + 7] << 8);
    const uint16_t optional = static_cast<uint16_t>(raised[lfanew + 20] | raised[lfanew + 21] << 8);
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header; entries are 40 bytes, so last is the header of the final section.
    const size_t last = lfanew + 24 + optional + 40u * (sections - 1u);
    // Writes 0x0F000000 = 251,658,240 bytes (240 MiB), byte by byte in little-endian order, into
    // the virtual size field 8 bytes into that header.
    for (int i = 0; i < 4; ++i) raised[last + 8 + i] = static_cast<uint8_t>(0x0F000000u >> (8 * i));
    Seed("fsg", "image-of-240-mib", raised);
    // The highest section's raw data runs past the end of the file.
    auto cut = tk::test::BuildFsgPacked(packing).file;
    // Cutting 0x80 bytes off the end leaves the highest section's raw data reaching past the file;
    // the same cut file seeds both unpacker harnesses.
    cut.resize(cut.size() - 0x80);
    Seed("fsg", "negative-overlay", cut);
    Seed("upx", "negative-overlay", cut);
  }
  // A restoration whose cut of the trailer fails (the 12th file operation
  // that changes the disk): the host was put in place with its trailer and
  // reported restored.
  RestorationSeed("trailer-cut-fails", 0x00, 12, InfectedByTrailer());
  // The hive regressions are written under the same regressions root, in its hive subfolder.
  HiveRegressions();
}

}  // namespace

int main(int argc, char** argv) {
  // The regressions form is tested first, so --regressions with a folder never falls through to
  // seed mode; any other argument count exits with code 2.
  if (argc == 3 && std::string(argv[1]) == "--regressions") {
    root = argv[2];
    CraftedRegressions();
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: tk_fuzz_seeds OUTPUT_FOLDER SIGNATURE_SOURCES | --regressions FOLDER\n");
    return 2;
  }
  // Seed mode: argv[1] is the output root and argv[2] the folder of signature sources that
  // SignatureSeeds reads.
  root = argv[1];
  UpxSeeds();
  FsgSeeds();
  LzmaSeeds();
  InfectSeeds();
  RestorationSeeds();
  SignatureSeeds(argv[2]);
  TextSeeds();
  HiveSeeds();
  return 0;
}
