// What a held folder is on every host: moved as its handles, closed once.
#include "platform/held_folder.h"

#include <utility>

namespace tk::platform {

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      lockHandle_(std::exchange(other.lockHandle_, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    lockHandle_ = std::exchange(other.lockHandle_, -1);
  }
  return *this;
}

HeldFolder::~HeldFolder() { Close(); }

}  // namespace tk::platform
