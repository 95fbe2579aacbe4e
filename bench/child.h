#pragma once

// A process a bench starts: ended with the bench, so that a bench stopped
// half-way (a timeout, Ctrl+C, a crash) leaves none of its servers behind,
// listening and busy beside the next run.
//
// A server the bench needs is watched (mustRun): if it does not start, or
// ends before the bench stops it, the bench says so and exits with 1 at
// once. Figures measured against a server that was refused (a second one
// on a locked state folder) or that died read as lost lines, not as the
// failure they are.

#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

namespace bench {

class Child : public QProcess
{
public:
    Child()
    {
        const pid_t bench = ::getpid();
        setChildProcessModifier([bench] {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != bench) // gone already, before the signal was asked for
                ::_exit(1);
        });
    }

    // Ended with the bench's own end, which is no failure: QProcess's
    // destructor ends it after this part of the object is gone.
    ~Child() override
    {
        m_stopping = true;
        QObject::disconnect(this, nullptr, this, nullptr);
    }

    // From now on its end, or a start that failed, ends the bench; `what`
    // names it in the line that says so, with where its log is.
    void mustRun(const QString &what, const QString &log = {})
    {
        m_what = what;
        m_stopping = false;
        m_log = log;
        if (!m_watching) {
            m_watching = true;
            QObject::connect(this, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) { ended(code); });
            QObject::connect(this, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart)
                    ended(-1);
            });
        }
        if (state() == QProcess::NotRunning && error() == QProcess::FailedToStart)
            ended(-1);
    }
    // For a bench that runs no Qt loop for a while: an end meanwhile is
    // noticed here.
    void check()
    {
        if (m_watching && state() != QProcess::NotRunning)
            waitForFinished(0);
    }
    // The bench stops it: that end is no failure.
    void kill()
    {
        m_stopping = true;
        QProcess::kill();
    }
    void terminate()
    {
        m_stopping = true;
        QProcess::terminate();
    }
    // Stopped another way (a signal of the bench's own).
    void stopping() { m_stopping = true; }

private:
    void ended(int code)
    {
        if (m_stopping)
            return;
        std::fprintf(stderr, "bench: %s %s (exit %d)%s%s; its figures would be wrong\n", qPrintable(m_what),
                     code < 0 ? "did not start" : "ended while the bench needed it", code,
                     m_log.isEmpty() ? "" : ", see ", qPrintable(m_log));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }

    bool m_watching = false;
    bool m_stopping = false;
    QString m_what;
    QString m_log;
};

} // namespace bench
