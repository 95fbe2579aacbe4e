/*
 * Starts a private PulseAudio daemon and points this process at it once its socket answers. The
 * constructor writes a start script, launches the daemon with its folders redirected, then probes
 * the socket; a failure at any of these steps ends in m_problem. The destructor stops the daemon
 * before the temporary folder is removed.
 */
#include "soundserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

NullSinkSoundServer::NullSinkSoundServer()
{
    const QString socket = m_dir.filePath(QStringLiteral("native"));
    const QString script = m_dir.filePath(QStringLiteral("default.pa"));
    QFile config(script);
    if (!config.open(QIODevice::WriteOnly)) {
        m_problem = config.errorString();
        return;
    }
    // Anonymous access on a private socket: no cookie, no session bus.
    config.write("load-module module-native-protocol-unix auth-anonymous=1 socket=" + QFile::encodeName(socket)
                 + "\nload-module module-null-sink sink_name=vortenix_null\nset-default-sink vortenix_null\n");
    // Closed before the start, so the daemon finds the whole script on disk.
    config.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Its pid file and state in our folder, so a desktop's own sound
    // server (or a second test) does not stop this one from starting.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.path());
    env.insert(QStringLiteral("PULSE_STATE_PATH"), m_dir.path());
    env.insert(QStringLiteral("HOME"), m_dir.path());
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    // With -n the default script is skipped and the one given by -F decides what is loaded.
    // Staying in the foreground keeps the daemon a child that QProcess can stop, and the idle time
    // of -1 keeps it alive without clients.
    m_daemon.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--log-level=error"), QStringLiteral("-F"), script});
    if (!m_daemon.waitForStarted()) {
        m_problem = QStringLiteral("pulseaudio: ") + m_daemon.errorString();
        return;
    }
    const QDeadlineTimer deadline(10000);
    // A started process may not listen yet, so connecting is the test of readiness. A daemon that
    // exits ends the wait early.
    while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
        QLocalSocket probe;
        probe.connectToServer(socket);
        if (probe.waitForConnected(100)) {
            // Set after a successful probe, so a failed start leaves the variable as it was.
            qputenv("PULSE_SERVER", address().toLocal8Bit());
            return;
        }
        QThread::msleep(20);
    }
    m_problem = QStringLiteral("pulseaudio did not open its socket");
}

NullSinkSoundServer::~NullSinkSoundServer()
{
    m_daemon.terminate();
    // Three seconds to leave by itself, then it is killed; the last wait collects the process.
    if (!m_daemon.waitForFinished(3000))
        m_daemon.kill();
    m_daemon.waitForFinished();
}
