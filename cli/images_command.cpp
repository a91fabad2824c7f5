// tarnkiller images: the executable images stored in one file and its
// infection trailer, as the executable handling sees them.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/trailer.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "safety/quarantine_store.h"

namespace tk::cli {
namespace {

struct ImagesOptions {
  std::string file;
  bool json = false;
};

// The absolute path is worked out before the platform exists, but its error is checked only
// alongside the readability test, both giving the same "cannot read" message and 2.
int RunImages(const ImagesOptions& options) {
  std::error_code ec;
  const std::string path = safety::Utf8FromPath(std::filesystem::absolute(safety::PathFromUtf8(options.file), ec));
  std::string error;
  auto host = platform::CreateHostPlatform(platform::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  platform::FileSystem& fs = *host->Services().files;
  // FileSource::Open is only a probe here: FindImages and TrailerOffset each read the file again
  // by path.
  if (ec || !FileSource::Open(fs, path)) {
    std::fprintf(stderr, "tarnkiller: cannot read \"%s\"\n", options.file.c_str());
    return 2;
  }

  ImageList images;
  FindImages(fs, path, images);
  const auto trailer = TrailerOffset(fs, path);
  if (options.json) {
    nlohmann::json out;
    out["file"] = options.file;
    out["images"] = nlohmann::json::array();
    for (size_t i = 0; i < images.count(); ++i) {
      out["images"].push_back({{"offset", images.offsets[i]}, {"size", images.sizes[i]}});
    }
    // No trailer is written as null, so the key is always present.
    out["trailer"] = trailer ? nlohmann::json(*trailer) : nlohmann::json(nullptr);
    // File names need not be UTF-8; invalid bytes are replaced rather than thrown on.
    std::fputs((out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    // A file with no images still lists successfully and returns 0.
    return 0;
  }
  // Two images of 1000 and 500 bytes with no trailer print "images: 2", "image 0: offset 0, size
  // 1000", "image 1: offset 1000, size 500", "trailer: none".
  std::string text = "images: " + std::to_string(images.count()) + "\n";
  for (size_t i = 0; i < images.count(); ++i) {
    text += "image " + std::to_string(i) + ": offset " + std::to_string(images.offsets[i]) + ", size " +
            std::to_string(images.sizes[i]) + "\n";
  }
  text += trailer ? "trailer: at " + std::to_string(*trailer) + "\n" : std::string("trailer: none\n");
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

// Like identify, the options are shared with the callback, which sets exitCode only when images is
// the command run.
void AddImagesCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<ImagesOptions>();
  CLI::App* images = app.add_subcommand(
      "images",
      "List the executable images stored back to back in a file (offset and size of each; the last one owns "
      "the rest of the file) and where its infection trailer starts, if it has one.\n"
      "Exit code: 0 listed, 2 the file cannot be read or a usage error.");
  images->add_option("file", options->file, "The file to split")->required();
  images->add_flag("--json", options->json, "One JSON object instead of text");
  images->callback([options, &exitCode] { exitCode = RunImages(*options); });
}

}  // namespace tk::cli
