// The web-page cleaner: blanks the hidden frames the worm injects into pages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scan/injected_frame_scanner.h"
#include "scan/scan_engine.h"

namespace tk {

// How a blanked byte range is written: byte by byte, or in the two-byte units
// of a page that starts with a UTF-16 byte-order mark.
enum class PageEncoding { kBytes, kUtf16Le, kUtf16Be };

// The encoding the page's first bytes announce.
PageEncoding PageEncodingOf(std::span<const uint8_t> start);

// Overwrites one frame's bytes with spaces, in the page's own encoding: in a
// byte page every nonzero byte becomes a space and zero bytes stay; in a
// UTF-16 page every unit the frame touches becomes U+0020. `bytes` are the
// page's bytes from offset `first` (the frame widened to whole units).
void BlankFrameBytes(std::span<uint8_t> bytes, PageEncoding encoding);

// The byte range a frame covers once widened to whole units of the encoding.
InjectedFrame FrameUnits(InjectedFrame frame, PageEncoding encoding);

// Blanks every injected frame of a page held in memory; returns whether
// anything was blanked. The page keeps its length and its zero bytes.
bool BlankInjectedFrames(std::string& page);

// The most a page's frames may hold for the page to be cleaned; a page above
// either limit is reported as detected and as not cleaned (its bytes are
// held twice while they are written, and the frames' list once).
inline constexpr uint64_t kMaxBlankedBytes = uint64_t{16} << 20;
inline constexpr size_t kMaxBlankedFrames = size_t{1} << 16;

// Cleans the page at `path` (the file as found), reading it in pieces so that
// a page of any size costs the same memory. A page with a blanked frame is
// reported as a detection under `reportedPath` (the lower-cased path the
// window shows; owners that print paths as found use `path`) and its frames
// are overwritten in place: the page keeps its length, owner, mode and every
// hard link, and a failed write leaves it whole (FileSystem::PatchInPlace).
void CleanWebPage(ScanEngine& engine, std::string_view path, std::string_view reportedPath);

}  // namespace tk
