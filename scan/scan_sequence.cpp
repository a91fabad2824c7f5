// The scan sequence: list file, memory scan, list file again, known samples,
// checkpoint, registry, drive walk, checkpoint, registry, ending.
#include "scan/scan_sequence.h"

#include <system_error>
#include <thread>

#include "scan/drive_walk.h"
#include "scan/known_sample_stage.h"
#include "scan/list_file.h"
#include "scan/load_value_cleaner.h"
#include "scan/process_memory_scan.h"
#include "scan/status_texts.h"

namespace tk {
namespace {

enum class Checkpoint { kGoOn, kOwnerGone, kAborted };

Checkpoint Check(ScanOwner& owner) {
  if (!owner.IsAlive()) return Checkpoint::kOwnerGone;
  ScanContext& context = owner.Context();
  if (context.stopRequested && !context.autoMode) return Checkpoint::kAborted;
  return Checkpoint::kGoOn;
}

void End(ScanOwner& owner, const char* statusText) {
  owner.Context().scanRunning = false;
  owner.EnableUpdateCommand(true);
  owner.SetStartButtonText(texts::kStartScan);
  owner.SetStatusText(statusText);
}

// Ends the run at a checkpoint; true when the sequence must stop here.
bool StopsAt(ScanOwner& owner) {
  switch (Check(owner)) {
    case Checkpoint::kOwnerGone:
      return true;
    case Checkpoint::kAborted:
      End(owner, texts::kUserInterrupted);
      return true;
    case Checkpoint::kGoOn:
      return false;
  }
  return true;
}

}  // namespace

void RunScanSequence(ScanEngine& engine, ScanOwner* owner) {
  if (owner == nullptr || !owner->IsAlive()) return;
  engine.reporter.SetTarget(owner);
  engine.reporter.detections().clear();
  engine.foundSamples.clear();
  engine.registriesReported.clear();

  // These four run in full: a stop during the memory scan only shortens it.
  ReadListFile(engine);
  ScanProcessMemory(engine, *owner);
  WriteListFile(engine);
  BuildKnownSampleTable(engine);
  if (StopsAt(*owner)) return;

  CleanLoadValue(engine, *owner);
  ScanDrives(engine, *owner);
  if (StopsAt(*owner)) return;

  CleanLoadValue(engine, *owner);
  End(*owner, texts::kScanComplete);
  if (owner->Context().autoMode) owner->ExitProgram();
}

bool StartScanThread(ScanEngine& engine, ScanOwner& owner, std::function<void()> ended) {
  try {
    std::thread([&engine, &owner, ended = std::move(ended)] {
      RunScanSequence(engine, &owner);
      if (ended) ended();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tk
