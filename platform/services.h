// The platform services handed to the engine, picked at build time.
#pragma once

namespace tk::platform {

class FileSystem;

// Non-owning references to the services of one platform. Services that later
// stages need (registry, processes, security, shell, downloads) join here.
struct Services {
  FileSystem* files = nullptr;
};

}  // namespace tk::platform
