/*
 * Writes log lines to standard error and folds repeated events of one kind from one address.
 * note() passes on the first line and counts the rest in a run; the count is told by whichever
 * comes first after the window, the next note() of that kind and address or the timer's
 * closeRuns().
 */
#include "server/log/log.h"

#include <QDateTime>
#include <QMutex>
#include <QTextStream>

namespace server {

void logLine(const QString &line)
{
    // systemd names the stream it reads in JOURNAL_STREAM.
    static const bool journal = !qEnvironmentVariableIsEmpty("JOURNAL_STREAM");
    // The bindings' thread writes here too: one line at a time.
    static QMutex writing;
    const QMutexLocker lock(&writing);
    QTextStream err(stderr);
    if (!journal)
        err << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << ' ';
    err << line << Qt::endl;
}

FoldedLog::FoldedLog(int windowMs, Sink sink, QObject *parent)
    : QObject(parent)
    , m_windowMs(windowMs)
    , m_sink(std::move(sink))
{
    // Looks ten times per window, but no more often than every 10 ms and at least once a second.
    m_tick.setInterval(qBound(10, windowMs / 10, 1000));
    connect(&m_tick, &QTimer::timeout, this, [this] { closeRuns(false); });
    m_tick.start();
}

FoldedLog::~FoldedLog()
{
    // Counts of windows still open would otherwise be lost, so the sink must still be usable at
    // this point.
    closeRuns(true);
}

void FoldedLog::note(const char *kind, const QHostAddress &from, const QString &line)
{
    const QString key = QLatin1String(kind) + QLatin1Char(' ') + from.toString();
    const auto run = m_runs.find(key);
    if (run != m_runs.end() && run->since.elapsed() < m_windowMs) {
        // Repeats do not extend the window, which runs from the first line, so a steady stream is
        // still reported.
        ++run->more;
        return;
    }
    // Connections that were gone before the system said from where.
    const QString where = from.isNull() ? QStringLiteral("an address unknown") : from.toString();
    if (run != m_runs.end() && run->more > 0)
        m_sink(QStringLiteral("%1 more \"%2\" from %3").arg(run->more).arg(QLatin1String(kind), where));
    Run started;
    started.since.start();
    started.kind = QLatin1String(kind);
    started.from = where;
    m_runs.insert(key, started);
    m_sink(line);
}

void FoldedLog::closeRuns(bool all)
{
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        if (!all && it->since.elapsed() < m_windowMs) {
            ++it;
            continue;
        }
        // A run whose first line was never repeated ends silently.
        if (it->more > 0)
            m_sink(QStringLiteral("%1 more \"%2\" from %3 in %4 s")
                       .arg(it->more)
                       .arg(it->kind, it->from)
                       .arg(qMax(1, m_windowMs / 1000)));
        it = m_runs.erase(it);
    }
}

} // namespace server
