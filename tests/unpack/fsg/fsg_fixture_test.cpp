// A real file packed by the packer's loader variant 133, compared with the
// same program dumped from memory by an independent emulating unpacker.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "tests/support/pe_reader.h"
#include "unpack/fsg/fsg_unpacker.h"

namespace tk {
namespace {

std::optional<std::vector<uint8_t>> ReadFixture(const char* relative) {
  std::ifstream in(std::string(TK_SHARED_FIXTURES) + relative, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FsgRealFile, UnpacksLikeTheLoaderItself) {
  const auto packed = ReadFixture("/packed/fsg133-unpackme.exe");
  const auto dump = ReadFixture("/packed/fsg133-unpackme.dump");
  if (!packed || !dump) GTEST_SKIP() << "shared fixtures fsg133-unpackme.exe/.dump not found under " TK_SHARED_FIXTURES;

  const auto out = fsg::UnpackFsgBuffer(*packed);
  ASSERT_TRUE(out) << out.error().where;
  const auto pe = test::ReadPeSummary(*out);
  const auto reference = test::ReadPeSummary(*dump);
  ASSERT_TRUE(pe && reference);
  EXPECT_EQ(pe->entryPoint, reference->entryPoint);
  ASSERT_EQ(pe->sections.size(), 3u);
  EXPECT_EQ(pe->sections[2].name, "Myidata");

  // The rebuilt imports name what the emulator resolved, slot for slot.
  const auto imports = test::ReadImports(*out, pe->importRva);
  const auto resolved = test::ReadImports(*dump, reference->importRva);
  ASSERT_TRUE(imports && resolved);
  ASSERT_EQ(imports->size(), resolved->size());
  std::set<size_t> iatSlots;
  size_t functions = 0;
  for (size_t l = 0; l < imports->size(); ++l) {
    const auto& ours = (*imports)[l];
    const auto& theirs = (*resolved)[l];
    EXPECT_EQ(ours.name, theirs.name);
    EXPECT_EQ(ours.firstThunk, theirs.firstThunk);
    ASSERT_EQ(ours.functions.size(), theirs.functions.size()) << ours.name;
    for (size_t i = 0; i < ours.functions.size(); ++i) {
      EXPECT_EQ(ours.functions[i].name, theirs.functions[i].name);
      EXPECT_EQ(ours.functions[i].ordinal, theirs.functions[i].ordinal);
    }
    for (size_t i = 0; i <= ours.functions.size(); ++i) iatSlots.insert(ours.firstThunk + 4 * i);
    functions += ours.functions.size();
  }
  EXPECT_GT(functions, 300u);

  // The program's section agrees byte for byte outside the IATs. The only
  // other difference the loader leaves is in its own import list: it counts
  // each library-end and list-end mark down to 0 as it consumes it.
  const auto& section = reference->sections[0];
  ASSERT_LE(size_t{section.virtualAddress} + section.virtualSize, out->size());
  size_t consumedMarks = 0;
  for (size_t rva = section.virtualAddress; rva < section.virtualAddress + section.virtualSize; ++rva) {
    if (iatSlots.count(rva & ~size_t{3}) != 0) continue;
    if ((*out)[rva] == (*dump)[rva]) continue;
    ASSERT_TRUE(((*out)[rva] == 1 || (*out)[rva] == 2) && (*dump)[rva] == 0) << "at RVA " << std::hex << rva;
    ++consumedMarks;
  }
  EXPECT_EQ(consumedMarks, imports->size());
}

}  // namespace
}  // namespace tk
