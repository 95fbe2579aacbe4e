#pragma once

#include <QString>
#include <QStringView>

// The program names its files Windows-style ("data\user.dat", "Data\1.bmp",
// "Log\log.txt"), relative to the current directory. Each component is
// looked up without regard to case when the exact name does not exist, so
// both spellings reach the one folder on a case-sensitive file system.
namespace platform {

// Returns a path usable with Qt's file classes, relative to the current
// directory. Components that exist under another case are replaced by the
// existing name; the others are kept as written.
QString runtimePath(QStringView programPath);

} // namespace platform
