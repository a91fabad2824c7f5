// The host's own file services for a test, with the test's temporary folder
// as theirs; files are named by host paths (TempTree paths as they are).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/host_platform.h"

namespace tk::test {

class HostFiles {
 public:
  explicit HostFiles(const std::filesystem::path& tempFolder) {
    platform::HostOptions options;
    options.tempFolder = tempFolder.string();
    std::string error;
    host_ = platform::CreateHostPlatform(options, &error);
    EXPECT_NE(host_, nullptr) << error;
  }

  platform::FileSystem& fs() { return *host_->Services().files; }

 private:
  std::unique_ptr<platform::HostPlatform> host_;
};

}  // namespace tk::test
