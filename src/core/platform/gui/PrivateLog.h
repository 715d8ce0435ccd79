// Appending a line to a diagnostics file in the temporary folder without
// following a link planted there.
//
// Threads: any; each call opens, writes once and closes.
#pragma once

#include <string>

namespace ry::plat::gui {

// $TMPDIR when set and not empty, else "/tmp".
std::string temporaryFolder();

// Appends `line` in one write to `path`, created 0600 when missing. Opened
// with O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC; written only when the file is
// a regular file owned by the effective user, else skipped. False when
// nothing was written.
bool appendPrivateLine(const std::string& path, const std::string& line) noexcept;

// The local time of day as "H:M:S.ms", each number in plain decimal.
std::string localTimeOfDayText();

}  // namespace ry::plat::gui
