/*
 * Resolves a program file name one component at a time, preferring the exact spelling on disk and
 * otherwise the first entry that differs only in case; if only "data" exists, "Data\Global.wav"
 * becomes "data/Global.wav".
 */
#include "paths.h"

#include <QDir>
#include <QFileInfo>

namespace platform {

QString runtimePath(QStringView programPath)
{
    // Either separator; a plain split, since start-up resolves a dozen paths.
    const QStringList parts = programPath.toString().replace(QLatin1Char('\\'), QLatin1Char('/'))
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString resolved;
    bool parentExists = true;
    for (const QString &part : parts) {
        QString name = part;
        const QString base = resolved.isEmpty() ? QStringLiteral(".") : resolved;
        // Once a component is missing nothing below it can exist, so the remaining names are
        // appended as written without listing folders.
        if (parentExists && !QFileInfo::exists(base + QLatin1Char('/') + part)) {
            const QStringList entries = QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            for (const QString &entry : entries) {
                if (entry.compare(part, Qt::CaseInsensitive) == 0) {
                    name = entry;
                    break;
                }
            }
        }
        resolved = resolved.isEmpty() ? name : resolved + QLatin1Char('/') + name;
        parentExists = parentExists && QFileInfo::exists(resolved);
    }
    return resolved;
}

} // namespace platform
