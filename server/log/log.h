#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

namespace server {

// One line of the server's log on standard error. The journal stamps its
// lines itself; anywhere else each line starts with the local time.
void logLine(const QString &line);

// Lines said once for the life of what holds it: a warning about what
// someone else does, which would otherwise repeat at every use.
class OnceLog
{
public:
    void say(const QString &line)
    {
        if (!m_said.contains(line)) {
            m_said.insert(line);
            logLine(line);
        }
    }

private:
    QSet<QString> m_said;
};

// The log of what clients do. Anyone on the LAN can connect and close a
// thousand times a second, so the lines of one kind from one address are
// folded: the first is written at once, the rest of the next ten seconds
// counted and told in one line when those seconds are over.
class FoldedLog : public QObject
{
public:
    using Sink = std::function<void(const QString &)>;
    explicit FoldedLog(int windowMs = 10000, Sink sink = logLine, QObject *parent = nullptr);
    ~FoldedLog() override;

    // `kind` names the event in the folded line ("connect", "refusing").
    void note(const char *kind, const QHostAddress &from, const QString &line);

private:
    struct Run
    {
        QElapsedTimer since;
        int more = 0;
        QString kind;
        QString from;
    };
    void closeRuns(bool all);

    int m_windowMs;
    Sink m_sink;
    QHash<QString, Run> m_runs; // by kind and address
    QTimer m_tick;
};

} // namespace server
