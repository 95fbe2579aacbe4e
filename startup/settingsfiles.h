#pragma once

#include <QString>

class QIODevice;

// The three settings files hold one value each, as typed, in Windows-1251:
// "data\user.dat" the nick with CR LF, "data\ip.dat" the server address and
// "data\port.dat" the port, both without a line end.
namespace startup {

inline constexpr auto nickFile = u"data\\user.dat";
inline constexpr auto addressFile = u"data\\ip.dat";
inline constexpr auto portFile = u"data\\port.dat";
// "1" when the client connects over TLS, "0" or no file when not.
inline constexpr auto tlsFile = u"data\\tls.dat";
// "0" when the desktop is not to show the lines for the user while the
// chat window is away; "1" or no file when it is.
inline constexpr auto notifyFile = u"data\\notify.dat";

// The text up to the first line end or the end of the file. Throws
// Failure("File not found"), or "Invalid filename" when the folder is missing.
QString readFirstLine(const QString &programPath);
// The same from an open file: the loader's parsing part.
QString firstLineOf(QIODevice &file);

// Replaces the whole file; a failed write leaves the old file as it was.
// Throws Failure("Invalid filename") when the folder is missing and
// "File access denied" when the file or folder cannot be written.
void writeSettingsFile(const QString &programPath, const QString &text, bool withLineEnd);

} // namespace startup
