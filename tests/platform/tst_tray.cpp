// The tray icon on a real X display with a real tray host: an Xvfb of the
// test's own, and trayer started, stopped and started again.

#include "platform/tray.h"
#include "shell/mainwindow.h"

#include "sandbox.h"

#include <QApplication>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

class TrayHost
{
public:
    void start()
    {
        m_trayer.start(QStringLiteral("trayer"), {QStringLiteral("--align"), QStringLiteral("right"),
                                                  QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                                  QStringLiteral("--width"), QStringLiteral("100")});
        m_trayer.waitForStarted();
    }
    void stop()
    {
        m_trayer.terminate();
        m_trayer.waitForFinished();
    }
    ~TrayHost() { stop(); }

private:
    QProcess m_trayer;
};

} // namespace

class tst_Tray : public QObject
{
    Q_OBJECT
private slots:
    void lateTrayTakesTheIcon();
};

void tst_Tray::lateTrayTakesTheIcon()
{
    Sandbox sandbox;
    TForm1 window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.trayIcon->isAdded());
    QVERIFY(!window.trayIcon->isDocked());

    // No tray yet: hiding minimises, so the window can come back.
    window.Memo1->doubleClicked();
    QTRY_VERIFY(window.isMinimized());
    QVERIFY(window.isVisible());
    window.showNormal();

    // The panel starts after the program: the icon docks, and hiding goes
    // to the tray.
    TrayHost tray;
    tray.start();
    QTRY_VERIFY_WITH_TIMEOUT(window.trayIcon->isDocked(), 10000);
    window.Memo1->doubleClicked();
    QVERIFY(!window.isVisible());
    window.RestoreClick();
    QTRY_VERIFY(window.isVisible());

    // The tray restarts: the icon docks again.
    tray.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!window.trayIcon->isDocked(), 10000);
    tray.start();
    QTRY_VERIFY_WITH_TIMEOUT(window.trayIcon->isDocked(), 10000);
}

int main(int argc, char *argv[])
{
    VirtualDisplay display;
    if (!display.running()) {
        std::fprintf(stderr, "tst_tray: Xvfb did not start\n");
        return 1;
    }
    QApplication app(argc, argv);
    tst_Tray test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray.moc"
