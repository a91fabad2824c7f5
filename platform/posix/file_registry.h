// A registry kept in one text file, for hosts without a system registry: a
// registry export ("REGEDIT4", or version 5.00 in UTF-16 LE) or Wine's
// registry file (its user.reg).
//
// The file is read for every operation, and a change is written back in one
// rename that keeps every byte it does not change, the file's form and its
// mode and owner; a failed write never leaves it half written. A file the
// reader does not fully understand is never written.
#pragma once

#include <string>

#include "platform/registry.h"

namespace tk::platform::posix {

class FileRegistry final : public Registry {
 public:
  // `file`: an absolute host path; its folder is made (mode 0700) on the
  // first write. A missing file is an empty registry ("REGEDIT4" when made).
  explicit FileRegistry(std::string file);

  const std::string& file() const { return file_; }

  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;
  std::string ReadOnlyReason() override;

 private:
  std::string file_;
};

}  // namespace tk::platform::posix
