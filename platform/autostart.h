#pragma once

#include <QString>

// The program starts with the session through a desktop entry in the user's
// XDG autostart folder, the counterpart of the Windows Run value "My App".
namespace platform {

inline constexpr auto autostartValueName = "My App";

// The entry's text: Exec holds the quoted, escaped path of the executable and
// Path the working folder, so the data files are found at login.
QString autostartEntry(const QString &executable, const QString &workingFolder);

// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
QString autostartFolder();
QString autostartFilePath();

// Writes the entry for the running executable and the current folder.
// Throws Failure("Failed to set data for 'My App'") when it cannot.
void writeAutostartEntry();

} // namespace platform
