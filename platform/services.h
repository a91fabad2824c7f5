// The platform services handed to the engine, picked at build time.
#pragma once

namespace tk::platform {

class Downloader;
class FileSystem;

// Non-owning references to the services of one platform. Services that later
// stages need (registry, processes, security, shell, downloads) join here.
struct Services {
  FileSystem* files = nullptr;
  // Only the Windows program downloads (its update); null on POSIX hosts.
  Downloader* downloads = nullptr;
};

}  // namespace tk::platform
