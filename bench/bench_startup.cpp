// Time from program start until the main window is on screen (its first
// paint), against a bare QApplication with one empty QMainWindow. Both run
// as child processes of this same binary, many times, interleaved. The
// client starts as the program does: the main window first, the other
// windows once it is on screen; how long until they are all made is shown
// too. BENCH_EAGER=1 makes every window before the first paint instead, to
// compare; BENCH_SHOWN_ONLY=1 with --case client or --case baseline runs
// one start that ends at the first paint, for a profiler.

#include "arguments.h"
#include "child.h"
#include "startup/application.h"
#include "startup/windowset.h"

#include "platform/messageboxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>

namespace {

// The processor time spent so far, which a busy machine does not inflate
// the way it inflates the wall clock.
double cpuMsSoFar()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Prints once the watched widget has painted; leaves then, or once `done`
// says so.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(std::function<bool()> done = {})
        : m_done(std::move(done))
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_shown) {
            m_shown = true;
            std::printf("shown %.3f\n", cpuMsSoFar());
            std::fflush(stdout);
            waitThenLeave();
        }
        return false;
    }

private:
    void waitThenLeave()
    {
        if (m_done && !m_done()) {
            QTimer::singleShot(1, this, [this] { waitThenLeave(); });
            return;
        }
        if (m_done)
            std::printf("complete %.3f\n", cpuMsSoFar());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    }

    std::function<bool()> m_done;
    bool m_shown = false;
};

int child(const QString &kind, int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (kind == QLatin1String("baseline")) {
        FirstPaint watcher;
        QMainWindow window;
        window.installEventFilter(&watcher);
        window.show();
        return app.exec();
    }
    platform::RecordingMessageBoxes boxes;
    startup::prepareApplication(app);
    WindowSet windows(qEnvironmentVariableIsSet("BENCH_EAGER") ? WindowSet::Making::AllAtOnce
                                                              : WindowSet::Making::MainWindowFirst);
    // Under a profiler, what happens after the first paint is left out.
    FirstPaint watcher(qEnvironmentVariableIsSet("BENCH_SHOWN_ONLY") ? std::function<bool()>()
                                                                     : [&windows] { return windows.complete(); });
    windows.Form1->installEventFilter(&watcher);
    windows.Form1->show();
    return app.exec();
}

struct Run
{
    double wallMs;
    double cpuMs;
    double completeCpuMs; // the client: every window made
};

Run runOnce(const QString &kind, const QString &workDir)
{
    bench::Child process;
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--case"), kind});
    QByteArray output;
    while (process.state() != QProcess::NotRunning && !output.contains('\n')) {
        process.waitForReadyRead(5000);
        output += process.readAllStandardOutput();
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    process.waitForFinished();
    output += process.readAllStandardOutput();
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return {ms, lines.value(0).split(' ').value(1).toDouble(), lines.value(1).split(' ').value(1).toDouble()};
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (!(argc > 1 && QByteArrayView(argv[1]) == "--case"))
        if (const int status = bench::checkArguments(argc, argv, "usage: bench_startup\n", {}, false); status >= 0)
            return status;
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

    QList<double> clientWall, baselineWall, clientCpu, baselineCpu, pairRatio, completeCpu;
    runOnce(QStringLiteral("baseline"), dir.path()); // warm the caches
    for (int i = 0; i < 31; ++i) {
        const Run b = runOnce(QStringLiteral("baseline"), dir.path());
        const Run c = runOnce(QStringLiteral("client"), dir.path());
        baselineWall.append(b.wallMs);
        baselineCpu.append(b.cpuMs);
        clientWall.append(c.wallMs);
        clientCpu.append(c.cpuMs);
        completeCpu.append(c.completeCpuMs);
        // Neighbouring runs see the same machine, so their ratio shakes less.
        pairRatio.append(c.cpuMs / b.cpuMs);
    }
    std::printf("Start until the main window is shown (median of 31, ms)\n");
    std::printf("%-28s %10s %10s\n", "", "wall", "cpu");
    std::printf("%-28s %10.1f %10.1f\n", "vortenix main window", median(clientWall), median(clientCpu));
    std::printf("%-28s %10.1f %10.1f\n", "QApplication + QMainWindow", median(baselineWall), median(baselineCpu));
    std::printf("ratio: wall %.2f, cpu %.2f, cpu of neighbouring runs %.2f   goal <= 1.3\n",
                median(clientWall) / median(baselineWall), median(clientCpu) / median(baselineCpu),
                median(pairRatio));
    std::printf("every window made, cpu %.1f ms after start\n", median(completeCpu));
    return 0;
}
