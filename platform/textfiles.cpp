/*
 * Reads and replaces whole files, turning failures to open, write or commit into a Failure that
 * carries the caller's shown name.
 */
#include "textfiles.h"

#include "failure.h"

#include <QFile>
#include <QSaveFile>

namespace platform {

void writeLinesFile(const QString &path, const QByteArray &content, const QString &shownName)
{
    QSaveFile file(path);
    // A throw before the commit destroys the QSaveFile, which discards its temporary file.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw Failure(QStringLiteral("Cannot create file %1").arg(shownName));
}

} // namespace platform

QByteArray platform::readWholeFile(const QString &path, const QString &shownName)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Cannot open file %1").arg(shownName));
    return file.readAll();
}
