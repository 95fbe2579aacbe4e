// The tray icon on a real X display with a real tray host: an Xvfb of the
// test's own, and trayer started, stopped and started again.

#include "platform/tray.h"
#include "shell/mainwindow.h"

#include "sandbox.h"
#include "virtualdisplay.h"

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
