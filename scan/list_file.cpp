// Reading and writing the list file.
//
// The file is read as a C runtime text stream would give it: CR LF pairs are
// single line breaks, a Ctrl-Z ends the text, and each read takes at most
// kListLinePiece characters up to and including a line break. It is written
// with CR LF line breaks, as the program writes it on Windows, beside itself
// first and then renamed over the old file, so a failed write never costs the
// paths remembered by earlier runs; entries another writer added since this
// run read the file are kept. Its paths are in the system's code page,
// or in UTF-8 after a byte-order mark when the code page cannot spell one of
// them (scan/stored_text.h).
#include "scan/list_file.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/temp_names.h"
#include "platform/file_system.h"
#include "scan/sample_records.h"
#include "scan/state_files.h"
#include "scan/stored_text.h"

namespace tk {
namespace {

// Text-mode reader over a file, in small buffered reads.
class TextReader {
 public:
  explicit TextReader(platform::File& file) : file_(file) {}

  // Takes the UTF-8 byte-order mark at the start of the text; false when the
  // text has none (nothing is taken then). Called before any other read.
  bool TakeUtf8Mark() {
    if (pos_ != 0 || size_ != 0 || !Fill() || size_ < kUtf8Mark.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(buffer_.data()), kUtf8Mark.size()) != kUtf8Mark) return false;
    pos_ = kUtf8Mark.size();
    return true;
  }

  // The next piece as fgets with a buffer of kListLinePiece + 1 gives it;
  // false at the end of the text. In UTF-8 text a piece holds at most
  // kListLinePiece characters and never ends inside one.
  bool NextPiece(std::string& piece, bool utf8) {
    piece.clear();
    size_t characters = 0;
    int c;
    while ((c = Get()) >= 0) {
      const bool continuation = utf8 && (c & 0xC0) == 0x80;
      if (!continuation && characters == kListLinePiece) {
        pending_ = c;  // the character starts the next piece
        break;
      }
      if (!continuation) ++characters;
      piece += static_cast<char>(c);
      if (c == '\n') break;
    }
    return !piece.empty();
  }

 private:
  int GetRaw() {
    if (pos_ == size_ && !Fill()) return -1;
    return buffer_[pos_++];
  }
  bool Fill() {
    if (ended_) return false;
    size_ = file_.Read(buffer_);
    pos_ = 0;
    if (size_ == 0) ended_ = true;
    return size_ > 0;
  }
  int Get() {
    if (pending_ >= 0) {
      const int c = pending_;
      pending_ = -1;
      return c;
    }
    if (ended_ && pos_ == size_) return -1;
    int c = GetRaw();
    if (c == 0x1A) {  // Ctrl-Z ends a text stream
      ended_ = true;
      pos_ = size_;
      return -1;
    }
    if (c == '\r') {
      int next = GetRaw();
      if (next == '\n') return '\n';
      if (next >= 0) --pos_;  // a lone CR stays; the byte after it is read next
    }
    return c;
  }

  platform::File& file_;
  std::array<uint8_t, 4096> buffer_{};
  size_t pos_ = 0;
  size_t size_ = 0;
  bool ended_ = false;
  int pending_ = -1;  // a character read and given back, read again next
};

bool IsListSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  // A piece ends at its first zero byte, as the C string it is read into.
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && IsListSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsListSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The list file's entries; none when there is no file.
DetectionList ReadListEntries(platform::FileSystem& files, platform::TextCodec* codec) {
  DetectionList entries;
  auto file = files.Open(ListFileName(files.StateFolder()), platform::OpenMode::kRead);
  if (!file) return entries;
  TextReader reader(*file);
  const bool utf8 = reader.TakeUtf8Mark();
  std::string piece;
  while (reader.NextPiece(piece, utf8)) {
    const std::string_view entry = Trim(piece);
    entries.push_back(utf8 ? std::string(entry) : PathFromStoredCodePage(codec, entry));
  }
  return entries;
}

}  // namespace

void ReadListFile(ScanEngine& engine) {
  platform::FileSystem* files = engine.services.files;
  if (files == nullptr || files->StateFolder().empty()) return;
  engine.rememberedSamples = ReadSampleRecords(*files, engine.services.text);
  DetectionList entries = ReadListEntries(*files, engine.services.text);
  DetectionList& detections = engine.reporter.detections();
  detections.insert(detections.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

void WriteListFile(ScanEngine& engine) {
  platform::FileSystem* files = engine.services.files;
  const DetectionList& entries = engine.reporter.detections();
  if (files == nullptr || entries.empty() || files->StateFolder().empty()) return;
  AppendSampleRecords(*files, engine.foundSamples, engine.services.text);
  const std::string path = ListFileName(files->StateFolder());
  if (auto existing = files->Open(path, platform::OpenMode::kRead)) {
    auto length = existing->Length();
    if (!length || *length > kMaxListFileSize) return;
  }

  // Entries another writer added since this run read the file are kept.
  DetectionList merged = entries;
  std::unordered_set<std::string> known(merged.begin(), merged.end());
  for (std::string& entry : ReadListEntries(*files, engine.services.text)) {
    if (known.insert(entry).second) merged.push_back(std::move(entry));
  }

  std::string text;
  for (const std::string& entry : merged) {
    auto spelled = PathToStoredCodePage(engine.services.text, entry);
    if (!spelled) {
      text.clear();
      break;
    }
    text += *spelled;
    text += "\r\n";
  }
  if (text.empty()) {
    text = kUtf8Mark;
    for (const std::string& entry : merged) {
      text += entry;
      text += "\r\n";
    }
  }
  RewriteStateFile(*files, path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tk
