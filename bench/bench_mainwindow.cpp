// Drives the real main window through a real socket and prints, for each
// case, microseconds and resident kilobytes per transcript line, and the time
// to apply a user list. Every case runs in a child process of its own, so the
// memory one case frees cannot flatter the next.

#include "arguments.h"
#include "child.h"
#include "shell/mainwindow.h"

#include "platform/accessibility.h"
#include "platform/messageboxes.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

qint64 residentKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) / 1024 : 0;
}

QByteArray chatLine(int i)
{
    return "user" + QByteArray::number(i % 37) + " 12:" + QByteArray::number(10 + i % 50)
           + ">: a line of ordinary chat text, number " + QByteArray::number(i);
}

QFont transcriptFont()
{
    QFont font(QStringLiteral("Courier New"));
    font.setPixelSize(13);
    font.setBold(true);
    return font;
}

struct Result
{
    double usPerLine;
    double kbPerLine;
    QString note;
};

void print(const Result &r)
{
    std::printf("%.3f %.4f %s\n", r.usPerLine, r.kbPerLine, qPrintable(r.note));
}

// The main window opens its media files when it is made.
void useShippedData(const QTemporaryDir &dir)
{
    QDir::setCurrent(dir.path());
    QDir().mkdir(QStringLiteral("data"));
    const QDir source(QStringLiteral(VORTENIX_DATA_DIR));
    for (const QString &name : source.entryList(QDir::Files))
        QFile::copy(source.filePath(name), QStringLiteral("data/") + name);
}

// What a screen reader does when a line comes in: it asks for the new
// length and the line at the top, to speak it.
int g_spoken = 0;
void readLikeAScreenReader(QAccessibleEvent *event)
{
    if (event->type() != QAccessible::TextInserted)
        return;
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(event->object())->textInterface();
    int start = 0;
    int end = 0;
    if (text->characterCount() > 0 && !text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).isEmpty())
        ++g_spoken;
}

// The client: each line is one "#M" written by a peer and read by TForm1.
// With a reader, a screen reader listens as well.
Result runClient(int lines, bool reader = false)
{
    if (reader)
        platform::installAccessibilityRecorder(readLikeAScreenReader);
    platform::RecordingMessageBoxes boxes;
    QTemporaryDir dir;
    useShippedData(dir);
    QLineEdit nick, address, port;
    TForm1 window;
    window.bindSettingsFields({&nick, &address, &port});
    if (!qEnvironmentVariableIsSet("BENCH_HIDDEN"))
        window.show();

    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    nick.setText(QStringLiteral("bench"));
    address.setText(QStringLiteral("127.0.0.1"));
    port.setText(QString::number(server.serverPort()));
    window.connectAction->trigger();
    while (!window.ClientSocket1->isEstablished() || !server.hasPendingConnections())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QTcpSocket *peer = server.nextPendingConnection();
    window.Memo1->clear();
    // The players build their pipelines a moment after the first paint: a
    // one-off cost, kept out of the per-line figures and shown on its own.
    const qint64 beforePlayers = residentKb();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 800)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 players = residentKb() - beforePlayers;

    QList<QByteArray> messages;
    messages.reserve(lines);
    for (int i = 0; i < lines; ++i) {
        QByteArray m = "#M" + chatLine(i);
        m.replace(">: ", ">;");
        messages.append(m);
    }
    const qint64 before = residentKb();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < lines; ++i) {
        peer->write(messages[i]);
        peer->flush();
        // The protocol has no framing: wait until the line is in before the
        // next one is written.
        while (window.Memo1->lineCount() <= i)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const double us = timer.nsecsElapsed() / 1000.0 / lines;
    messages.clear();
    messages.squeeze();
    const qint64 after = residentKb();
    platform::installAccessibilityRecorder(nullptr);
    QString note = QStringLiteral("lines=%1 players=%2KB").arg(window.Memo1->lineCount()).arg(players);
    if (reader)
        note += QStringLiteral(" spoken=%1").arg(g_spoken);
    return {us, double(after - before) / lines, note};
}

// Flood lines: each "#M" carries 64 KB of Cyrillic text. They are handed to
// TForm1 as a read, since the wire has no framing and a socket may split a
// line this long into several reads, and several lines.
Result runLongLines(int lines)
{
    platform::RecordingMessageBoxes boxes;
    QTemporaryDir dir;
    useShippedData(dir);
    TForm1 window;
    if (!qEnvironmentVariableIsSet("BENCH_HIDDEN"))
        window.show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 800)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    const QByteArray text(64 * 1024 - 20, '\xE0');
    const qint64 before = residentKb();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < lines; ++i) {
        window.ClientSocket1Read("#Muser" + QByteArray::number(i % 37) + " 12:00>;" + text);
        QCoreApplication::processEvents();
    }
    const double us = timer.nsecsElapsed() / 1000.0 / lines;
    const qint64 after = residentKb();
    return {us, double(after - before) / lines, QStringLiteral("lines=%1").arg(window.Memo1->lineCount())};
}

// The baseline: a bare QPlainTextEdit of the same size and font, appending.
// With atTop the line goes in at the top instead, as the transcript needs.
Result runPlainText(int lines, bool atTop)
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setUndoRedoEnabled(false);
    edit.setFont(transcriptFont());
    edit.resize(421, 263);
    edit.show();
    QCoreApplication::processEvents();

    QStringList texts;
    texts.reserve(lines);
    for (int i = 0; i < lines; ++i)
        texts.append(QString::fromLatin1(chatLine(i)));
    const qint64 before = residentKb();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < lines; ++i) {
        if (atTop) {
            QTextCursor cursor(edit.document());
            cursor.movePosition(QTextCursor::Start);
            cursor.insertText(texts[i] + QLatin1Char('\n'));
            edit.setTextCursor(cursor);
        } else {
            edit.appendPlainText(texts[i]);
        }
        QCoreApplication::processEvents();
    }
    const double us = timer.nsecsElapsed() / 1000.0 / lines;
    texts.clear();
    texts.squeeze();
    const qint64 after = residentKb();

    // Why the top costs more: count the blocks that hold a laid-out layout.
    int laidOut = 0;
    for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next()) {
        if (b.layout() && b.layout()->lineCount() > 0)
            ++laidOut;
    }
    return {us, double(after - before) / lines, QStringLiteral("blocks_with_layout=%1").arg(laidOut)};
}

// Milliseconds for TForm1 to apply one "#U" of the given size (median of 5).
Result runUserList(int names)
{
    platform::RecordingMessageBoxes boxes;
    QTemporaryDir dir;
    useShippedData(dir);
    TForm1 window;
    window.show();
    QByteArray message = "#U";
    for (int i = 0; i < names; ++i) {
        // Shuffled, mixed case, Latin and Cyrillic.
        const int k = int((quint64(i) * 2654435761u) % quint64(names));
        message += (k % 3 == 0 ? "User" : k % 3 == 1 ? "\xCF\xEE\xEB\xFC\xE7" : "user") + QByteArray::number(k) + ';';
    }
    QList<double> ms;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        window.ClientSocket1Read(message);
        QCoreApplication::processEvents();
        ms.append(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[2], 0, QStringLiteral("names=%1").arg(window.ListBox1->users()->names().size())};
}

Result runChild(const QStringList &args)
{
    const QString kind = args.value(0);
    const int n = args.value(1).toInt();
    if (kind == QLatin1String("client"))
        return runClient(n);
    if (kind == QLatin1String("reader"))
        return runClient(n, true);
    if (kind == QLatin1String("long"))
        return runLongLines(n);
    if (kind == QLatin1String("append"))
        return runPlainText(n, false);
    if (kind == QLatin1String("top"))
        return runPlainText(n, true);
    if (kind == QLatin1String("users"))
        return runUserList(n);
    return {0, 0, QStringLiteral("unknown case")};
}

Result spawn(const QString &kind, int n)
{
    bench::Child child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--case"), kind, QString::number(n)});
    child.waitForFinished(-1);
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() < 2)
        return {0, 0, QStringLiteral("failed")};
    return {fields[0].toDouble(), fields[1].toDouble(), QString::fromLatin1(fields.mid(2).join(' '))};
}

} // namespace

int main(int argc, char *argv[])
{
    if (!(argc > 1 && QByteArrayView(argv[1]) == "--case"))
        if (const int status = bench::checkArguments(argc, argv, "usage: bench_mainwindow\n", {}, false); status >= 0)
            return status;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--case")) {
        print(runChild(args.mid(1)));
        return 0;
    }

    // Each figure is the median of three runs, interleaved, since a shared
    // two-core machine is noisy.
    const auto median = [](const QString &kind, int n) {
        QList<Result> runs;
        for (int i = 0; i < 3; ++i)
            runs.append(spawn(kind, n));
        std::sort(runs.begin(), runs.end(), [](const Result &a, const Result &b) { return a.usPerLine < b.usPerLine; });
        return runs[1];
    };
    std::printf("Transcript, one \"#M\" line at a time (each run in its own process, median of 3)\n");
    std::printf("%-34s %10s %12s  %s\n", "case", "us/line", "KB/line", "note");
    Result client[2], append[2];
    const int sizes[2] = {10000, 100000};
    for (int s = 0; s < 2; ++s) {
        const int n = sizes[s];
        client[s] = median(QStringLiteral("client"), n);
        append[s] = median(QStringLiteral("append"), n);
        const Result top = spawn(QStringLiteral("top"), n);
        std::printf("%-34s %10.2f %12.4f  %s\n", qPrintable(QStringLiteral("TForm1 via socket, %1").arg(n)),
                    client[s].usPerLine, client[s].kbPerLine, qPrintable(client[s].note));
        std::printf("%-34s %10.2f %12.4f  %s\n", qPrintable(QStringLiteral("QPlainTextEdit append, %1").arg(n)),
                    append[s].usPerLine, append[s].kbPerLine, qPrintable(append[s].note));
        std::printf("%-34s %10.2f %12.4f  %s\n", qPrintable(QStringLiteral("QPlainTextEdit insert at top, %1").arg(n)),
                    top.usPerLine, top.kbPerLine, qPrintable(top.note));
    }
    std::printf("\nratio to baseline: %.2f (10000), %.2f (100000)   goal <= 1.5\n",
                client[0].usPerLine / append[0].usPerLine, client[1].usPerLine / append[1].usPerLine);
    std::printf("flatness 100000/10000: %.2f   goal <= 1.3\n", client[1].usPerLine / client[0].usPerLine);
    std::printf("memory at 100000: %.3f KB/line   goal <= 1.5\n", client[1].kbPerLine);

    const Result flood = spawn(QStringLiteral("long"), 500);
    std::printf("%-34s %10.2f %12.4f  %s\n", "TForm1, 64 KB lines, 500", flood.usPerLine, flood.kbPerLine,
                qPrintable(flood.note));

    std::printf("\nTranscript with a screen reader reading each new line (one run each)\n");
    for (const int n : sizes) {
        const Result r = spawn(QStringLiteral("reader"), n);
        std::printf("%-34s %10.2f %12.4f  %s\n", qPrintable(QStringLiteral("TForm1 and a reader, %1").arg(n)),
                    r.usPerLine, r.kbPerLine, qPrintable(r.note));
    }

    std::printf("\nUser list, one \"#U\" applied by TForm1 (median of 5)\n");
    const Result u1 = spawn(QStringLiteral("users"), 1000);
    const Result u10 = spawn(QStringLiteral("users"), 10000);
    std::printf("1000 names:  %8.2f ms\n10000 names: %8.2f ms   goal < 50 ms\n", u1.usPerLine, u10.usPerLine);
    std::printf("growth 10000/1000: %.1f (n log n predicts %.1f)\n", u10.usPerLine / u1.usPerLine,
                10.0 * std::log(10000.0) / std::log(1000.0));
    return 0;
}
