// The texts the scan shows the user, in code page 936 (GBK) bytes.
#pragma once

namespace tk::texts {

inline constexpr char kStartScan[] = "\xBF\xAA\xCA\xBC\xC9\xA8\xC3\xE8";          // 开始扫描
inline constexpr char kScanComplete[] = "\xC9\xA8\xC3\xE8\xCD\xEA\xB3\xC9";       // 扫描完成
inline constexpr char kUserInterrupted[] = "\xD3\xC3\xBB\xA7\xD6\xD0\xB6\xCF";    // 用户中断
inline constexpr char kMemoryScanDone[] = "\xC4\xDA\xB4\xE6\xC9\xA8\xC3\xE8\xCD\xEA\xB3\xC9";  // 内存扫描完成
inline constexpr char kTerminated[] = "\xD2\xD1\xD6\xD5\xD6\xB9";                 // 已终止
inline constexpr char kTerminateFailed[] = "\xD6\xD5\xD6\xB9\xCA\xA7\xB0\xDC";    // 终止失败
inline constexpr char kCleared[] = "\xD2\xD1\xC7\xE5\xB3\xFD";                    // 已清除
// A removal, restoration or page rewrite that could not be carried out.
inline constexpr char kCleanFailed[] = "\xC7\xE5\xB3\xFD\xCA\xA7\xB0\xDC";     // 清除失败

}  // namespace tk::texts
