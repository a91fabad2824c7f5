// tarnkiller unpack: offers one file to the unpackers and writes what the
// first one that recognises its packer unpacks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "safety/quarantine_store.h"
#include "unpack/fsg/fsg_unpacker.h"
#include "unpack/lzmastub/lzma_stub_unpacker.h"
#include "unpack/unpacker_table.h"
#include "unpack/upx/upx_unpacker.h"

namespace tk::cli {
namespace {

struct UnpackOptions {
  std::string input;
  std::string output;
  std::string only;  // empty: every family in order
};

struct Family {
  const char* name;
  UnpackerEntry entry;
};

// The filled slots of UnpackerTable, named. The command walks them as
// RunUnpackers does, so that it can say which family unpacked the file.
constexpr Family kFamilies[] = {
    {"lzmastub", UnpackerTable[0]},
    {"upx", UnpackerTable[1]},
    {"fsg", UnpackerTable[2]},
};
static_assert(UnpackerTable[0] == &UnpackLzmaStub && UnpackerTable[1] == &UnpackUpx &&
              UnpackerTable[2] == &UnpackFsg && UnpackerTable[3] == nullptr);

std::string HostPath(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(safety::PathFromUtf8(path), ec);
  return ec ? path : safety::Utf8FromPath(absolute);
}

// Why OUT cannot take the unpacked image: it is IN itself, a folder, or a
// file that cannot be created or written. A file this creates to find out is
// removed again.
std::optional<std::string> WhyNotWritable(const std::string& input, const std::string& output) {
  // UTF-8 names; on Windows they are opened by their wide names, as inputs are.
  const std::filesystem::path in = safety::PathFromUtf8(input);
  const std::filesystem::path out = safety::PathFromUtf8(output);
  std::error_code ec;
  if (std::filesystem::equivalent(in, out, ec) ||
      std::filesystem::weakly_canonical(in, ec) == std::filesystem::weakly_canonical(out, ec)) {
    return std::string("is the input file; choose another output");
  }
  if (std::filesystem::is_directory(out, ec)) return std::string("is a folder");
  const bool existed = std::filesystem::exists(out, ec);
  std::FILE* file = platform::OpenHostFile(out, "ab");
  if (file == nullptr) return std::string("cannot be written: ") + std::strerror(errno);
  std::fclose(file);
  if (!existed) std::filesystem::remove(out, ec);
  return std::nullopt;
}

int RunUnpack(const UnpackOptions& options) {
  std::string error;
  auto host = platform::CreateHostPlatform(platform::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  platform::FileSystem& files = *host->Services().files;
  const std::string input = HostPath(options.input);
  const std::string output = HostPath(options.output);
  if (auto why = WhyUnreadable(input)) {
    std::fprintf(stderr, "tarnkiller: %s: %s\n", options.input.c_str(), why->c_str());
    return 2;
  }
  if (auto why = WhyNotWritable(input, output)) {
    std::fprintf(stderr, "tarnkiller: %s: %s\n", options.output.c_str(), why->c_str());
    return 2;
  }
  for (const Family& family : kFamilies) {
    if (!options.only.empty() && options.only != family.name) continue;
    if (family.entry(files, input.c_str(), output.c_str()) == 1) {
      std::printf("%s: unpacked by the %s unpacker into %s\n", options.input.c_str(), family.name,
                  options.output.c_str());
      return 0;
    }
  }
  if (options.only.empty()) {
    std::printf("%s: not unpacked, no unpacker recognised its packer\n", options.input.c_str());
  } else {
    std::printf("%s: not unpacked, the %s unpacker did not recognise its packer\n", options.input.c_str(),
                options.only.c_str());
  }
  return 1;
}

}  // namespace

void AddUnpackCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<UnpackOptions>();
  CLI::App* unpack = app.add_subcommand(
      "unpack",
      "Unpack a packed Windows executable: the unpackers (LZMA stub, UPX, FSG) are tried in that order and the "
      "first that recognises the packer writes the unpacked image to OUT.\n"
      "OUT may not name IN.\n"
      "Exit code: 0 unpacked, 1 no unpacker recognised the file, 2 usage or input error (IN unreadable, OUT "
      "not writable).");
  unpack->add_option("input", options->input, "The packed file")->required()->type_name("IN");
  unpack->add_option("output", options->output, "The file to write the unpacked image to")
      ->required()
      ->type_name("OUT");
  unpack->add_option("--only", options->only, "Try only this unpacker")
      ->check(CLI::IsMember({"lzmastub", "upx", "fsg"}))
      ->type_name("FAMILY");
  unpack->callback([options, &exitCode] { exitCode = RunUnpack(*options); });
}

}  // namespace tk::cli
