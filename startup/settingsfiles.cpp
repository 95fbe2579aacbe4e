#include "settingsfiles.h"

#include "wire/codec.h"
#include "platform/failure.h"
#include "platform/paths.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace startup {
namespace {

bool folderExists(const QString &path)
{
    const QFileInfo info(path);
    return info.dir().exists();
}

} // namespace

QString readFirstLine(const QString &programPath)
{
    const QString path = platform::runtimePath(programPath);
    if (!folderExists(path))
        throw platform::Failure(QStringLiteral("Invalid filename"));
    QFile file(path);
    if (!file.exists())
        throw platform::Failure(QStringLiteral("File not found"));
    if (!file.open(QIODevice::ReadOnly))
        throw platform::Failure(QStringLiteral("File access denied"));
    return firstLineOf(file);
}

QString firstLineOf(QIODevice &file)
{
    // Only the first line matters; a huge file is not read whole.
    QByteArray line;
    char c;
    while (file.getChar(&c) && c != '\r' && c != '\n')
        line.append(c);
    return wire::fromWindows1251(line);
}

void writeSettingsFile(const QString &programPath, const QString &text, bool withLineEnd)
{
    const QString path = platform::runtimePath(programPath);
    if (!folderExists(path))
        throw platform::Failure(QStringLiteral("Invalid filename"));
    // The file is replaced by renaming a new one over it, which a read-only
    // file would not stop on its own.
    const QFileInfo existing(path);
    if (existing.exists() && !existing.isWritable())
        throw platform::Failure(QStringLiteral("File access denied"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw platform::Failure(QStringLiteral("File access denied"));
    QByteArray bytes = wire::toWindows1251(text);
    if (withLineEnd)
        bytes += "\r\n";
    file.write(bytes);
    if (!file.commit())
        throw platform::Failure(QStringLiteral("File access denied"));
}

} // namespace startup
