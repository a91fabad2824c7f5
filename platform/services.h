// The platform services handed to the engine, picked at build time.
#pragma once

#include <span>

namespace tk::platform {

class Downloader;
class FileSystem;
class TextCodec;
class Registry;
class ProcessTable;
class Security;
struct UserRegistry;

// Non-owning references to the services of one platform. A stage whose
// service is absent does nothing.
struct Services {
  FileSystem* files = nullptr;
  TextCodec* text = nullptr;  // ANSI (code page 936) to UTF-16
  Registry* registry = nullptr;
  ProcessTable* processes = nullptr;
  Security* security = nullptr;
  // Only the Windows program downloads (its update); null on POSIX hosts.
  Downloader* downloads = nullptr;
  // The users' registries whose start-up value the scan cleans; when empty,
  // the current user's key of `registry` is (the Windows host's live one).
  std::span<const UserRegistry> userRegistries{};
};

}  // namespace tk::platform
