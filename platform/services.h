// The platform services handed to the engine, picked at build time.
#pragma once

namespace tk::platform {

class Downloader;
class FileSystem;
class TextCodec;

// Non-owning references to the services of one platform. Services that later
// stages need (registry, processes, security, shell, downloads) join here.
struct Services {
  FileSystem* files = nullptr;
  TextCodec* text = nullptr;  // ANSI (code page 936) to UTF-16
  // Only the Windows program downloads (its update); null on POSIX hosts.
  Downloader* downloads = nullptr;
};

}  // namespace tk::platform
