// The Windows registry through RegCreateKeyA, RegOpenKeyA and their kin.
#pragma once

#include "platform/registry.h"

namespace tk::platform::win32 {

class Win32Registry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;
};

}  // namespace tk::platform::win32
