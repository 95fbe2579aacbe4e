#pragma once

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Xvfb on a display it picks itself, running from before the application
// is made until the end of the process.
class VirtualDisplay
{
public:
    VirtualDisplay()
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(pipeFds[0]);
            const std::string fd = std::to_string(pipeFds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // Xvfb writes the display's number and a line break once it runs.
        QByteArray number;
        char c = 0;
        while (m_pid > 0 && !number.endsWith('\n')) {
            const ssize_t got = ::read(pipeFds[0], &c, 1);
            if (got == 1)
                number += c;
            else if (got == 0 || errno != EINTR)
                break;
        }
        ::close(pipeFds[0]);
        if (!number.trimmed().isEmpty()) {
            m_display = QByteArray(":") + number.trimmed();
            qputenv("DISPLAY", m_display);
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
    }
    ~VirtualDisplay()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return !m_display.isEmpty(); }

private:
    pid_t m_pid = -1;
    QByteArray m_display;
};
