#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The file transfer's wire format on port 1001, Windows-1251 throughout:
//
//   sender -> receiver   "file#" name "#" size "#"   then the raw bytes
//   receiver -> sender   "end"                        once all bytes arrived
//
// There is no framing: the receiver takes a read that starts with "file#"
// while it awaits a header as the header, and everything after its third
// "#" as the first file data.
namespace transfer {

inline constexpr char acknowledgement[] = "end";
// The size field is a 32-bit signed number.
inline constexpr qint64 largestFile = 2147483647;

QByteArray header(const QString &name, qint64 size);

struct Header
{
    QString name;
    QString sizeText;
    QByteArray data; // what followed the header in the same read
};
// A read that does not start with "file" before its first "#" is no header.
std::optional<Header> parseHeader(const QByteArray &read);

// The announced size: a whole 32-bit number that is not negative.
std::optional<qint64> announcedSize(const QString &sizeText);

// The name the file is stored under: the text after the last "\", "/" or
// ":", refused (nothing) when it is empty, "." or "..", starts with "." (a
// hidden file, such as a shell's start-up file), holds a control
// character, or is longer than a file name may be.
std::optional<QString> storedName(const QString &announcedName);

// held x 100 / size in 64-bit integers; an empty file is whole at once.
int progressPercent(qint64 held, qint64 size);

} // namespace transfer
