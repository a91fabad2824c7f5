// The failure cause of each thread.
#include "platform/failure_cause.h"

#include <system_error>

namespace tk::platform {
namespace {

thread_local std::string gCause;

}  // namespace

void ClearFailureCause() { gCause.clear(); }

void NoteFailureCause(int systemError) {
  if (systemError == 0) return;
  // The system category speaks errno's texts on POSIX and FormatMessage's on Windows.
  std::string text = std::system_category().message(systemError);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  gCause = std::move(text);
}

void NoteFailureCause(std::string_view text) { gCause.assign(text); }

std::string_view FailureCause() { return gCause; }

std::string WithFailureCause(std::string_view what) {
  std::string text(what);
  if (!gCause.empty()) text.append(": ").append(gCause);
  return text;
}

}  // namespace tk::platform
