// Hostile files through the console commands: each command ends with one of
// its own exit codes under a 512 MiB address-space limit, and standard
// output carries nothing but the command's own lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/byte_view.h"
#include "tests/support/pe_builder.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk::cli {
namespace {

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

[[maybe_unused]] std::optional<std::vector<uint8_t>> ReadShared(const std::string& name) {
  std::ifstream stream(std::string(TK_SHARED_FIXTURES "/") + name, std::ios::binary);
  if (!stream) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Sets the VirtualSize of the section with the greatest VirtualAddress.
[[maybe_unused]] bool RaiseHighestSection(std::vector<uint8_t>& file, uint32_t virtualSize) {
  const ByteView view(file);
  const auto lfanew = view.U32At(0x3C);
  if (!lfanew) return false;
  const auto count = view.U16At(*lfanew + 6);
  const auto optionalSize = view.U16At(*lfanew + 20);
  if (!count || !optionalSize) return false;
  const size_t table = *lfanew + 24 + *optionalSize;
  std::optional<size_t> highest;
  uint32_t highestAddress = 0;
  for (size_t i = 0; i < *count; ++i) {
    const auto address = view.U32At(table + 40 * i + 12);
    if (!address) return false;
    if (!highest || *address > highestAddress) {
      highest = table + 40 * i;
      highestAddress = *address;
    }
  }
  return highest && PutU32(file, *highest + 8, virtualSize);
}

TEST(HostileInputCommandTest, EveryCommandEndsItselfUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  auto file = ReadShared("packed/fsg133-unpackme.exe");
  if (!file) GTEST_SKIP() << "shared fixture absent: " TK_SHARED_FIXTURES "/packed/fsg133-unpackme.exe";
  // The image this declares takes about 240 MiB, and its output as much again.
  ASSERT_TRUE(RaiseHighestSection(*file, 0x0F000000));
  test::TempTree tree;
  const auto input = tree.Write("C/raised.exe", *file);
  const std::string limit = "ulimit -v 524288; ";
  const std::string cli = Quoted(TK_CLI_BINARY) + " ";
  const std::string env = "env -u WINEPREFIX -u XDG_STATE_HOME HOME=" + Quoted(tree.root()) +
                          " XDG_RUNTIME_DIR=" + Quoted(tree.root()) + " ";
  for (const std::string& command : {
           cli + "unpack " + Quoted(input) + " " + Quoted(tree.root() / "out.exe"),
           cli + "identify " + Quoted(input),
           cli + "images " + Quoted(input),
           cli + "scan --json --drive C=" + Quoted(tree.root() / "C"),
       }) {
    SCOPED_TRACE(command);
    const test::ShellRun run = test::RunShellCommand(limit + env + command + " 2>&1");
    // 3: ended on its own, with places (processes it may not read) not examined.
    EXPECT_TRUE(run.exitCode >= 0 && run.exitCode <= 3) << run.exitCode << "\n" << run.out;
  }
#endif
}

TEST(HostileInputCommandTest, TheInvalidFileTextGoesToStandardError) {
  // A PE file whose last section's raw data runs past the end of the file.
  test::PeBuilder builder;
  builder.AddSection(test::PeSection{".text", 0, 0, std::vector<uint8_t>(0x400, 0xC3), 0xE0000060, {}, {}});
  std::vector<uint8_t> file = builder.Build();
  file.resize(file.size() - 0x100);
  test::TempTree tree;
  const auto input = tree.Write("cut.exe", file);
  const std::string base = std::string(TK_CLI_BINARY) + " unpack " + Quoted(input) + " " + Quoted(tree.root() / "out.exe");
  const test::ShellRun out = test::RunShellCommand(base + " 2>/dev/null");
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.out.find("PE"), std::string::npos) << out.out;
  const test::ShellRun err = test::RunShellCommand(base + " 2>&1 >/dev/null");
  EXPECT_NE(err.out.find("\xE6\x97\xA0\xE6\x95\x88PE"), std::string::npos) << err.out;
}

}  // namespace
}  // namespace tk::cli
