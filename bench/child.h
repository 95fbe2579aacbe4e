#pragma once

// A process a bench starts: ended with the bench, so that a bench stopped
// half-way (a timeout, Ctrl+C, a crash) leaves none of its servers behind,
// listening and busy beside the next run.

#include <QProcess>

#include <csignal>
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
};

} // namespace bench
