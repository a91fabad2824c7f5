// The web-page cleaner: blanks the hidden frames the worm injects into pages.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "scan/scan_engine.h"

namespace tk {

// Lower-case fragments of the addresses the worm's frames load. The reserved
// ".example" names keep real hosts out of the program.
inline constexpr std::array<std::string_view, 11> kInjectedFrameAddresses = {
    "http://tarn-counter.example/index.htm",
    "http://tarnstat.example/count/index.html",
    "ad.tarnmedia.example/index.asp",
    "www.tarnlink.example/index.php",
    "tarnfriend.example/a/index.htm",
    "stat.tarnhost.example/iframe.htm",
    "tarn-cn.example/images/",
    "arnworm.example/index.html",  // begins inside its host name: matches tarnworm.example too
    "mm.tarnads.example/b.htm",
    "tarnpop.example/pop.asp",
    "tarnview.example/view/index.jsp",
};

// Removes every zero byte of a page and blanks (overwrites with spaces) each
// injected frame that names a listed address. Returns whether anything was
// blanked; `page` then holds the text to write back.
bool BlankInjectedFrames(std::string& page);

// Cleans the page at `path` (the file as found). A page with a blanked frame
// is reported as a detection under `reportedPath` (the lower-cased path the
// user sees), rewritten, and given its outcome.
void CleanWebPage(ScanEngine& engine, std::string_view path, std::string_view reportedPath);

}  // namespace tk
