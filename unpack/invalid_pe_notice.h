// The one text the unpackers print: "无效PE格式文件!!!" (invalid PE-format
// file), for a PE file whose last section runs past its end.
#pragma once

namespace tk {

// "无效PE格式文件!!!" in code page 936 and in UTF-8.
inline constexpr char kInvalidPeTextCp936[] = "\xCE\xDE\xD0\xA7PE\xB8\xF1\xCA\xBD\xCE\xC4\xBC\xFE!!!";
inline constexpr char kInvalidPeTextUtf8[] = "\xE6\x97\xA0\xE6\x95\x88PE\xE6\xA0\xBC\xE5\xBC\x8F\xE6\x96\x87\xE4\xBB\xB6!!!";

using InvalidPeNotice = void (*)();

// Where the text goes. By default it is a line of code page 936 on standard
// output, as the Windows program prints it; the console program sends it to
// standard error instead, where it cannot break result lines or JSON rows.
// Set once at start-up, before any scan.
void SetInvalidPeNotice(InvalidPeNotice notice);

// Prints the text through the notice in force.
void ReportInvalidPeFile();

}  // namespace tk
