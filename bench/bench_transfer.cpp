// Moves one large file between two send-file windows over loopback, each
// window in its own process, and prints the throughput and the peak
// resident memory each side needed above its idle figure; in the same run,
// the same bytes through a plain socket copy as the baseline.
//
//   bench_transfer [megabytes]        default 200

#include "arguments.h"
#include "transfer/sendfilewindow.h"

#include "platform/messageboxes.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// `field` has to include its colon, because the number is taken from what follows it: a line
// "VmRSS:  5120 kB" gives 5120. An unreadable file or an absent field gives 0.
qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The peak so far starts again from what is resident now.
void resetPeak()
{
    // Without this, VmHWM would still hold the highest point of the start-up, and the peak above
    // idle would include it.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The condition is tested between rounds of events, so it may depend on signals handled in this
// thread. Reaching the limit ends the whole process, not just the wait.
void waitUntil(const std::function<bool()> &done)
{
    QElapsedTimer limit;
    limit.start();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (limit.elapsed() > 120000) {
            std::fprintf(stderr, "bench_transfer: a side waited two minutes; giving up\n");
            std::exit(2);
        }
    }
}

// Prints "<seconds> <peak KB above idle>".
int sender(quint16 port, const QString &file, bool plain)
{
    if (plain) {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, port);
        std::printf("ready\n");
        // Standard output is a pipe here and therefore buffered. Unflushed, the line would stay in
        // this process while run() waits for it before starting the receiver.
        std::fflush(stdout);
        waitUntil([&] { return server.hasPendingConnections(); });
        QTcpSocket *socket = server.nextPendingConnection();
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        // The order matters: the connection is already up, then the peak is reset, then idle is
        // read, so the difference covers the transfer alone.
        resetPeak();
        const qint64 idle = statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        QByteArray answer;
        QObject::connect(socket, &QIODevice::readyRead, [&] { answer += socket->readAll(); });
        // Keeps the unsent queue short instead of loading the file whole. A 256 KB piece is added
        // only while less than 1 MB waits, so the queue stays under 1.25 MB.
        const auto pump = [&] {
            while (socket->bytesToWrite() < (1 << 20) && !in.atEnd())
                socket->write(in.read(256 << 10));
        };
        QObject::connect(socket, &QAbstractSocket::bytesWritten, pump);
        // The first call has to be made by hand: bytesWritten comes only after something has been
        // written, and from then on it keeps the pump going.
        pump();
        // The answer may arrive in pieces, hence the collecting. As it is sent after the
        // receiver's fsync, the measured time includes writing to disk.
        waitUntil([&] { return answer == "end"; });
        std::printf("%.3f %lld\n", timer.nsecsElapsed() / 1e9, statusKb("VmHWM:") - idle);
        return 0;
    }
    TForm10 window(port);
    window.listen();
    std::printf("ready\n");
    std::fflush(stdout);
    // The window's progress is read from its status text, "Connection established" here and "The
    // client received the file" below. Changing either text in the window would leave these waits
    // to run into their limit.
    waitUntil([&] { return window.StatusBar2->currentMessage() == QStringLiteral("Соединение установлено"); });
    window.Edit1->setText(file);
    resetPeak();
    const qint64 idle = statusKb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    window.BitBtn1->click();
    waitUntil([&] { return window.StatusBar2->currentMessage() == QStringLiteral("Клиент принял файл"); });
    std::printf("%.3f %lld\n", timer.nsecsElapsed() / 1e9, statusKb("VmHWM:") - idle);
    return 0;
}

int receiver(quint16 port, const QString &folder, qint64 size, bool plain)
{
    // Relative file names land in this folder from here on: plain.bin below, and the source.bin
    // that main() looks for after the window runs.
    QDir::setCurrent(folder);
    if (plain) {
        QTcpSocket socket;
        // Bounds what the socket holds unread at 4 MB. When it is full, TCP slows the sender down
        // instead of this process growing.
        socket.setReadBufferSize(4 << 20);
        socket.connectToHost(QHostAddress::LocalHost, port);
        waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
        resetPeak();
        const qint64 idle = statusKb("VmRSS:");
        QFile out(QStringLiteral("plain.bin"));
        out.open(QIODevice::WriteOnly);
        qint64 held = 0;
        QObject::connect(&socket, &QIODevice::readyRead, [&] {
            const QByteArray piece = socket.readAll();
            out.write(piece);
            held += piece.size();
            // The stream has no end mark, so the size from the command line tells when it is
            // complete. The flush comes before the fsync because bytes still in QFile's own buffer
            // are unknown to the system.
            if (held == size) {
                // Kept the way the window keeps a file: on disk before the
                // answer, as QSaveFile's commit does.
                out.flush();
                ::fsync(out.handle());
                out.close();
                socket.write("end");
                socket.flush();
            }
        });
        // Having every byte is not enough to leave: "end" must also have left the socket's buffer,
        // or the sender could miss it.
        waitUntil([&] { return held == size && socket.bytesToWrite() == 0; });
        // The leading 0 fills the place of the seconds, which only the sender measures; run()
        // reads the second value.
        std::printf("0 %lld\n", statusKb("VmHWM:") - idle);
        return 0;
    }
    TForm10 window(port);
    window.Button1Click();
    waitUntil([&] { return window.StatusBar1->currentMessage() == QStringLiteral("Готов к приему"); });
    resetPeak();
    const qint64 idle = statusKb("VmRSS:");
    waitUntil([&] { return window.StatusBar1->currentMessage() == QStringLiteral("Файл принят"); });
    std::printf("0 %lld\n", statusKb("VmHWM:") - idle);
    return 0;
}

struct Figures
{
    double seconds = 0;
    qint64 senderKb = 0;
    qint64 receiverKb = 0;
};

Figures run(const QString &file, const QString &folder, qint64 size, bool plain)
{
    // Listening on port 0 lets the system choose a free port. The probe is closed so that the
    // sender can listen on that number.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    const QString mode = plain ? QStringLiteral("plain") : QStringLiteral("window");
    QProcess send, receive;
    send.start(QCoreApplication::applicationFilePath(), {"--sender", port, file, mode});
    // The receiver is started only after "ready", when the sender is already listening. Taking
    // that line off leaves just the figures to parse, such as "0.500 2048".
    send.waitForReadyRead(-1);
    send.readLine(); // ready
    receive.start(QCoreApplication::applicationFilePath(), {"--receiver", port, folder, QString::number(size), mode});
    send.waitForFinished(-1);
    receive.waitForFinished(-1);
    const QList<QByteArray> s = send.readAllStandardOutput().trimmed().split(' ');
    const QList<QByteArray> r = receive.readAllStandardOutput().trimmed().split(' ');
    return {s.value(0).toDouble(), s.value(1).toLongLong(), r.value(1).toLongLong()};
}

} // namespace

int main(int argc, char *argv[])
{
    // The child modes are internal and skip the check of the user's arguments.
    if (!(argc > 1 && (QByteArrayView(argv[1]) == "--sender" || QByteArrayView(argv[1]) == "--receiver")))
        if (const int status = bench::checkArguments(argc, argv, "usage: bench_transfer [megabytes]\n", {}); status >= 0)
            return status;
    // Must be set before QApplication is made, which picks its platform then. The child processes
    // inherit it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    platform::RecordingMessageBoxes boxes;
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--sender"))
        return sender(quint16(args.value(1).toUInt()), args.value(2), args.value(3) == QLatin1String("plain"));
    if (args.value(0) == QLatin1String("--receiver"))
        return receiver(quint16(args.value(1).toUInt()), args.value(2), args.value(3).toLongLong(),
                        args.value(4) == QLatin1String("plain"));

    const qint64 megabytes = args.isEmpty() ? 200 : args.value(0).toLongLong();
    const qint64 size = megabytes << 20;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("source.bin"));
    {
        // The inner scope closes the file, so everything is written out before a child opens it.
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // The unsigned product wraps at 32 bits and its top byte is kept, so neighbouring bytes
        // differ: i = 1 gives 158, i = 2 gives 60.
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 24);
        for (qint64 i = 0; i < megabytes; ++i)
            out.write(block);
    }
    // The received file has the same name as the source, so it needs a folder of its own.
    QDir(dir.path()).mkdir(QStringLiteral("in"));
    const QString folder = dir.filePath(QStringLiteral("in"));

    std::printf("File transfer over loopback, %lld MB (median of 3, interleaved with the baseline)\n", megabytes);
    QList<Figures> windows, plains;
    for (int i = 0; i < 3; ++i) {
        windows.append(run(file, folder, size, false));
        plains.append(run(file, folder, size, true));
    }
    // Sorts a copy by time and returns the middle run whole, so its memory figures belong to the
    // same run as its time. Times of 0.6, 0.4 and 0.5 s pick the 0.5 s run.
    const auto median = [](QList<Figures> runs) {
        std::sort(runs.begin(), runs.end(), [](const Figures &a, const Figures &b) { return a.seconds < b.seconds; });
        return runs[1];
    };
    const Figures w = median(windows);
    const Figures p = median(plains);
    const bool whole = QFileInfo(folder + QStringLiteral("/source.bin")).size() == size;
    std::printf("%-28s %10s %16s %18s\n", "case", "MB/s", "sender peak KB", "receiver peak KB");
    std::printf("%-28s %10.1f %16lld %18lld\n", "two send-file windows", megabytes / w.seconds, w.senderKb, w.receiverKb);
    std::printf("%-28s %10.1f %16lld %18lld\n", "plain socket copy", megabytes / p.seconds, p.senderKb, p.receiverKb);
    // Both moved the same bytes, so the throughput ratio is the inverse ratio of the times: 0.4 s
    // plain against 0.5 s for the windows gives 0.80.
    std::printf("\nthroughput ratio: %.2f   goal >= 0.8\n", p.seconds / w.seconds);
    std::printf("peak above idle: sender %.1f MB, receiver %.1f MB   goal < 64 MB each\n", w.senderKb / 1024.0,
                w.receiverKb / 1024.0);
    std::printf("received file whole: %s\n", whole ? "yes" : "NO");
    // Only the size comparison decides the exit status; the goals are printed for the reader.
    return whole ? 0 : 1;
}
