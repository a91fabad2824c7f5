// A registry kept in one text file, for hosts without a system registry.
//
// The file holds keys in the form of a registry export ("REGEDIT4", then
// "[HKEY_CURRENT_USER\Software\...]" sections with "name"="text" or
// "name"=hex:01,02 lines). It is read for every operation and rewritten in
// one rename for every change, so a user may edit it between runs and a
// failed write never leaves it half written.
#pragma once

#include <string>

#include "platform/registry.h"

namespace tk::platform::posix {

// $XDG_STATE_HOME/tarnkiller/registry.reg, else ~/.local/state/tarnkiller/
// registry.reg; empty when neither variable names an absolute folder.
std::string DefaultRegistryFile();

class FileRegistry final : public Registry {
 public:
  // `file`: an absolute host path; its folder is made (mode 0700) on the
  // first write. A missing file is an empty registry.
  explicit FileRegistry(std::string file);

  const std::string& file() const { return file_; }

  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;

 private:
  std::string file_;
};

}  // namespace tk::platform::posix
