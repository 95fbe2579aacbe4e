/*
 * Builds a desktop entry for the running program and saves it in the user's autostart folder.
 * writeAutostartEntry makes the folder first, then writes the text from autostartEntry, and throws
 * the same Failure whichever checked step fails.
 */
#include "autostart.h"

#include "failure.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>

namespace platform {
namespace {

// The desktop-entry string escapes: a value must stay on one line.
QString escapeString(const QString &value)
{
    QString out;
    for (QChar c : value) {
        // Each input character is looked at once, so the backslashes added here are not escaped
        // again.
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\r': out += QLatin1String("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

// One quoted Exec argument: inside the quotes ", `, $ and \ take a
// backslash, and % is doubled since it would start a field code.
QString quoteExecArgument(const QString &path)
{
    QString quoted = QStringLiteral("\"");
    for (QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

} // namespace

QString autostartEntry(const QString &executable, const QString &workingFolder)
{
    // The executable is quoted first and string-escaped second, since a reader undoes the string
    // escapes before it splits Exec: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". The
    // working folder takes only the string escapes. One arg call fills the three markers in a
    // single pass, so a %1 inside a path is not taken for a marker.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Exec=%2\n"
                          "Path=%3\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(QLatin1String(autostartValueName), escapeString(quoteExecArgument(executable)),
             escapeString(workingFolder));
}

QString autostartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString autostartFilePath()
{
    return autostartFolder() + QStringLiteral("/My App.desktop");
}

void writeAutostartEntry()
{
    const QString failed = QStringLiteral("Failed to set data for '%1'").arg(QLatin1String(autostartValueName));
    if (!QDir().mkpath(autostartFolder()))
        throw Failure(failed);
    QSaveFile file(autostartFilePath());
    if (!file.open(QIODevice::WriteOnly))
        throw Failure(failed);
    file.write(autostartEntry(QCoreApplication::applicationFilePath(), QDir::currentPath()).toUtf8());
    // The text goes to a temporary file that commit renames into place, so a failure leaves an
    // earlier entry untouched. A failed write also makes commit return false.
    if (!file.commit())
        throw Failure(failed);
}

} // namespace platform
