#include "log.h"

#include <QDateTime>
#include <QTextStream>

namespace server {

void logLine(const QString &line)
{
    // systemd names the stream it reads in JOURNAL_STREAM.
    static const bool journal = !qEnvironmentVariableIsEmpty("JOURNAL_STREAM");
    QTextStream err(stderr);
    if (!journal)
        err << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << ' ';
    err << line << Qt::endl;
}

} // namespace server
