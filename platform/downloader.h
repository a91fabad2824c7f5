// Fetching a file from a web address into a local file.
#pragma once

#include <string_view>

namespace tk::platform {

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Downloads `url` into the file `path` (created or overwritten); true on
  // success. A fresh copy is fetched each time, never one kept from before.
  virtual bool Download(std::string_view url, std::string_view path) = 0;
};

}  // namespace tk::platform
