#pragma once

#include <QString>

namespace server {

// One line of the server's log on standard error. The journal stamps its
// lines itself; anywhere else each line starts with the local time.
void logLine(const QString &line);

} // namespace server
