// The safety net under every change a scan makes to the machine.
//
// The guarded services (guarded_services.h) call it before each deleting,
// overwriting or ending call. In report-only mode it answers that the change
// is made and nothing happens; otherwise it keeps a copy in the quarantine
// first and lets the change go on only when the copy is safe. Either way it
// tells its listener what was (or would have been) done.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/registry.h"
#include "safety/quarantine_store.h"

namespace tk::safety {

enum class NetMode {
  kReportOnly,  // no change is made; every change answers as done
  kQuarantine,  // every change is made after its copy is kept
};

enum class ChangeKind {
  kDeleteFile,
  kReplaceFile,  // another file renamed or copied over it
  kRewriteFile,  // opened to be written in place or truncated
  kRemoveValue,
  kSetValue,
  kEndProcess,
};

// One change the scan asked for.
struct Change {
  ChangeKind kind;
  std::string path;  // the scan's path; a registry value as "ROOT\key\name"
  bool performed = false;
  // Why it was refused (its copy could not be kept); empty otherwise.
  std::string failure;
  std::string quarantineId;  // the entry that holds the copy, if any
};

class SafetyNet {
 public:
  // `store` must outlive the net; null only in report-only mode. `files` is
  // the unguarded file service, used to read what is kept.
  SafetyNet(NetMode mode, QuarantineStore* store, platform::FileSystem& files);

  NetMode mode() const { return mode_; }
  bool reportOnly() const { return mode_ == NetMode::kReportOnly; }

  // Paths (and the names that begin with them) of what the scan keeps from
  // run to run, such as the list file: read freely, never written in
  // report-only mode, never kept in the quarantine.
  void AddStatePath(std::string path) { statePaths_.push_back(std::move(path)); }
  // The quarantine folder as the host names it, so that the walk skips it.
  void SetHiddenFolder(std::string hostFolder) { hiddenFolder_ = std::move(hostFolder); }

  // Where copies are kept from now on; a program that runs many scans holds
  // its store (and the store's lock) only while one runs. Null between runs.
  void SetStore(QuarantineStore* store) { store_ = store; }
  // Called with every change, performed, answered or refused.
  void SetListener(std::function<void(const Change&)> listener) { listener_ = std::move(listener); }
  // The detection the next changes belong to (kept in their entries).
  void SetDetection(std::string text) { detection_ = std::move(text); }

  // Where a path stands.
  enum class Place {
    kWork,     // the scan's own work files (temporary folder)
    kState,    // the scan's remembered state
    kOwn,      // a file this run made
    kMachine,  // everything else: the user's files
  };
  Place PlaceOf(std::string_view path) const;
  bool IsHiddenFolder(std::string_view pattern);

  // In report-only mode: what the run was told is gone, so that it is not
  // found (and reported) a second time.
  void NoteAnsweredGone(std::string_view what) { answeredGone_.insert(std::string(what)); }
  bool AnsweredGone(std::string_view what) const { return answeredGone_.count(std::string(what)) != 0; }
  // The same for a value the run was told is set: what it now holds, or null.
  void NoteAnsweredValue(std::string_view what, std::string_view text) {
    answeredValues_[std::string(what)] = std::string(text);
  }
  const std::string* AnsweredValue(std::string_view what) const {
    auto found = answeredValues_.find(std::string(what));
    return found != answeredValues_.end() ? &found->second : nullptr;
  }

  void NoteCreated(std::string_view path) { created_.insert(std::string(path)); }
  void NoteGone(std::string_view path) { created_.erase(std::string(path)); }
  // Remembers a file's permissions before the scan clears its attributes.
  void NoteModeBefore(std::string_view path);

  // Keeps a copy of the file before `kind` is done to it. True when the
  // change may go on; false after telling the listener why it may not.
  // With `judged`, the copy is of that file only: another file found at the
  // path is refused (and so is the change).
  bool SaveFile(ChangeKind kind, std::string_view path, const platform::FileIdentity* judged = nullptr);
  // `kind`: the value's spelling and type as the registry keeps them (the
  // name as asked and REG_SZ when absent), recorded for its restoration.
  bool SaveValue(ChangeKind kind, std::string_view root, std::string_view key, std::string_view name,
                 const std::optional<std::string>& data, const std::optional<platform::ValueKind>& stored = {});
  bool SaveProcess(std::string_view programPath);

  // Tells the listener of a change (the answered ones in report-only mode).
  void Tell(Change change);

 private:
  bool Refuse(ChangeKind kind, std::string_view path, const std::string& why);

  NetMode mode_;
  QuarantineStore* store_;
  platform::FileSystem& files_;
  std::vector<std::string> statePaths_;
  std::string hiddenFolder_;
  std::function<void(const Change&)> listener_;
  std::string detection_;
  std::set<std::string> created_;
  std::set<std::string> answeredGone_;
  std::map<std::string, std::string> answeredValues_;
  std::vector<std::pair<std::string, uint32_t>> modesBefore_;
  std::string pendingId_;  // the entry of the change being told next
};

// The name of a change as a verb ("delete", "replace", ...).
const char* ChangeVerb(ChangeKind kind);

}  // namespace tk::safety
