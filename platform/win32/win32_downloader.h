// Downloads through the system's URL moniker (URLDownloadToFileA).
#pragma once

#include "platform/downloader.h"

namespace tk::platform::win32 {

class Win32Downloader final : public Downloader {
 public:
  bool Download(std::string_view url, std::string_view path) override;
};

}  // namespace tk::platform::win32
