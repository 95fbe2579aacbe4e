// Time from program start until the main window is on screen (its first
// paint), against a bare QApplication with one empty QMainWindow. Both run
// as child processes of this same binary, many times, interleaved.

#include "startup/windowset.h"

#include "platform/messageboxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Prints once the watched widget has painted, then leaves.
class FirstPaint : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            std::printf("shown\n");
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_done = false;
};

int child(const QString &kind, int argc, char *argv[])
{
    QApplication app(argc, argv);
    FirstPaint watcher;
    if (kind == QLatin1String("baseline")) {
        QMainWindow window;
        window.installEventFilter(&watcher);
        window.show();
        return app.exec();
    }
    platform::RecordingMessageBoxes boxes;
    app.setQuitOnLastWindowClosed(false);
    WindowSet windows;
    windows.Form1->installEventFilter(&watcher);
    windows.Form1->show();
    return app.exec();
}

double runOnce(const QString &kind, const QString &workDir)
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--case"), kind});
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(5000);
        if (process.readAllStandardOutput().contains("shown"))
            break;
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    process.waitForFinished();
    return ms;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 3 && QByteArray(argv[1]) == "--case")
        return child(QString::fromLatin1(argv[2]), argc, argv);

    QCoreApplication app(argc, argv);
    // The client starts in a working folder with its data, as installed.
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(QStringLiteral("data"));
    const QDir source(QStringLiteral(VORTENIX_DATA_DIR));
    for (const QString &name : source.entryList(QDir::Files))
        QFile::copy(source.filePath(name), dir.filePath(QStringLiteral("data/") + name));

    QList<double> client, baseline;
    runOnce(QStringLiteral("baseline"), dir.path()); // warm the caches
    for (int i = 0; i < 15; ++i) {
        baseline.append(runOnce(QStringLiteral("baseline"), dir.path()));
        client.append(runOnce(QStringLiteral("client"), dir.path()));
    }
    const double c = median(client);
    const double b = median(baseline);
    std::printf("Start until the main window is shown (median of 15, ms)\n");
    std::printf("vortenix main window:        %8.1f\n", c);
    std::printf("QApplication + QMainWindow:  %8.1f\n", b);
    std::printf("ratio: %.2f   goal <= 1.5\n", c / b);
    return 0;
}
