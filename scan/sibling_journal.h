// The siblings a restoration writes beside infected programs ("prog.exe.tk~"),
// noted in the state folder as each is made: a run stopped before it put the
// host in place or removed the sibling leaves a full copy of the program
// behind, and a later run that meets it removes it only when this note proves
// it the scan's own (its place and the file's identity), never a user's file
// that merely has such a name.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace tk {

// "<state folder>~TKSIBL.TXT"
std::string SiblingJournalName(const std::string& stateFolder);

// Whether the path's name is one a restoration gives its sibling: the
// program's name and ".tk~", with a number after it when that was taken.
bool HasSiblingName(std::string_view path);

// Notes the sibling just made at `path`, with the identity it was made with.
// Old notes are let go once the journal grows past a bound.
bool NoteSibling(platform::FileSystem& files, std::string_view path, const platform::FileIdentity& made);

// Whether the file at `path`, of identity `found`, is a sibling a run noted.
bool IsNotedSibling(platform::FileSystem& files, std::string_view path, const platform::FileIdentity& found);

}  // namespace tk
