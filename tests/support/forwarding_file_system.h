// File services that pass every call to other file services, for tests that
// change one behaviour (a failing write, a refused rename) and keep the rest
// real: derive, and override only the call that differs.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace tk::test {

// An open file that passes every call to the file it wraps.
class ForwardingFile : public platform::File {
 public:
  explicit ForwardingFile(std::unique_ptr<platform::File> real) : real_(std::move(real)) {}
  std::optional<uint64_t> Length() override { return real_->Length(); }
  size_t Read(std::span<uint8_t> out) override { return real_->Read(out); }
  size_t Write(std::span<const uint8_t> bytes) override { return real_->Write(bytes); }
  bool Seek(uint64_t offset) override { return real_->Seek(offset); }
  bool Truncate(uint64_t length) override { return real_->Truncate(length); }
  bool Flush() override { return real_->Flush(); }
  std::optional<platform::FileIdentity> Identity() override { return real_->Identity(); }
  std::optional<platform::FileOwnership> Ownership() override { return real_->Ownership(); }

 protected:
  platform::File& real() { return *real_; }

 private:
  std::unique_ptr<platform::File> real_;
};

// PatchInPlace is deliberately not forwarded: its default is built on Open,
// so a layer that changes what opened files do changes patching too.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  explicit ForwardingFileSystem(platform::FileSystem& real) : real_(real) {}
  std::string TempFolder() override { return real_.TempFolder(); }
  std::string StateFolder() override { return real_.StateFolder(); }
  platform::DriveType DriveTypeOf(std::string_view root) override { return real_.DriveTypeOf(root); }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    return real_.Enumerate(pattern);
  }
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    return real_.Open(path, mode);
  }
  bool SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged = nullptr) override {
    return real_.SetNormalAttributes(path, judged);
  }
  bool CopyMetadata(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override {
    return real_.CopyMetadata(from, to, judged);
  }
  bool Remove(std::string_view path, const platform::FileIdentity* judged = nullptr) override { return real_.Remove(path, judged); }
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override {
    return real_.Copy(from, to, overwrite);
  }
  bool Move(std::string_view from, std::string_view to) override { return real_.Move(from, to); }
  bool Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override {
    return real_.Replace(from, to, judged);
  }
  bool Exists(std::string_view path) override { return real_.Exists(path); }
  std::string DisplayPath(std::string_view path) override { return real_.DisplayPath(path); }

 protected:
  platform::FileSystem& real() { return real_; }

 private:
  platform::FileSystem& real_;
};

}  // namespace tk::test
