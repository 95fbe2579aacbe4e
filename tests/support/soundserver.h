#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PulseAudio daemon of our own with one null sink, on a socket in a
// temporary folder: what the program plays goes to the sink, and its
// monitor source records it. The process is pointed at it through
// PULSE_SERVER, so it must be started before the first sound is prepared.
class NullSinkSoundServer
{
public:
    NullSinkSoundServer();
    ~NullSinkSoundServer();
    NullSinkSoundServer(const NullSinkSoundServer &) = delete;
    NullSinkSoundServer &operator=(const NullSinkSoundServer &) = delete;

    // Empty when the daemon runs; otherwise why it does not.
    QString problem() const { return m_problem; }
    QString address() const { return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("native")); }
    static QString monitorSource() { return QStringLiteral("vortenix_null.monitor"); }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_problem;
};
