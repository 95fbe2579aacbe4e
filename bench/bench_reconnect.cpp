// An office's clients when its server restarts: 1000 copies of the client's
// own connection logic (the connection, the reconnecting, the answer to the
// server's "#N"), without windows, in one process, against the real
// vortenix-server, which is stopped as systemd stops it and started again.
// Prints how long until every client is named again, and what the server's
// join storm cost it.
//
//   bench_reconnect [clients]     default 1000
//
// Goal: every client named again within 35 s of the restart.

#include "arguments.h"
#include "child.h"
#include "chat/connection.h"
#include "chat/protocol.h"
#include "chat/reconnector.h"

#include "procstats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <exception>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

// One client as the window drives it: named when a list comes, and tried
// again by itself once a connection it had is lost.
struct Client
{
    Client(int index, const QString &host, quint16 port)
        : nick(QStringLiteral("r%1").arg(index))
        , host(host)
        , port(port)
    {
        // No window to show a failure in: the lines would be all.
        connection.setQuiet(true);
        QObject::connect(&connection, &chat::Connection::connected, [this] {
            reconnect.back();
            keep = true;
        });
        QObject::connect(&connection, &chat::Connection::disconnected, [this] { lost(); });
        QObject::connect(&connection, &chat::Connection::errorLine, [this](int) { lost(); });
        QObject::connect(&connection, &chat::Connection::read, [this](const QByteArray &message) {
            const chat::Incoming incoming = chat::interpret(message, nick);
            if (const auto *answer = std::get_if<chat::AnswerNick>(&incoming)) {
                try {
                    connection.send(answer->reply);
                } catch (const std::exception &) {
                    // The send failed and closed the connection: lost().
                }
            }
            else if (std::holds_alternative<chat::ReplaceUsers>(incoming))
                named = true;
        });
        QObject::connect(&reconnect, &chat::Reconnector::attempt, [this] { connection.open(this->host, this->port); });
    }
    // The connection's last words on the way out are for nobody.
    ~Client() { connection.disconnect(); }
    void lost()
    {
        named = false;
        if (keep && !connection.isEstablished())
            reconnect.lost();
    }

    QString nick;
    QString host;
    quint16 port;
    chat::Connection connection;
    chat::Reconnector reconnect;
    bool keep = false;
    bool named = false;
};

void startServer(bench::Child &server, quint16 port, int clients)
{
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral(VORTENIX_SERVER), {"--listen", "127.0.0.1", "--port", QString::number(port),
                                                   "--tls-port", "0", "--state-dir", benchState().path(),
                                                   "--per-address", QString::number(clients + 10)});
    server.mustRun(QStringLiteral("the server"));
    for (int i = 0; i < 100; ++i) {
        QTcpSocket knock;
        knock.connectToHost(QHostAddress::LocalHost, port);
        if (knock.waitForConnected(100))
            return;
        QThread::msleep(50);
    }
}

int namedCount(const std::vector<std::unique_ptr<Client>> &all)
{
    int n = 0;
    for (const auto &c : all)
        n += c->named;
    return n;
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int status = bench::checkArguments(argc, argv, "usage: bench_reconnect [clients]\n", {}); status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    const int clients = app.arguments().value(1, QStringLiteral("1000")).toInt();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    bench::Child first;
    startServer(first, port, clients);

    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_unique<Client>(i, QStringLiteral("127.0.0.1"), port));
        all.back()->connection.open(QStringLiteral("127.0.0.1"), port);
        if (i % 50 == 49)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QElapsedTimer joining;
    joining.start();
    while (namedCount(all) < clients && joining.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    std::printf("%d clients named in %.1f s\n", namedCount(all), joining.elapsed() / 1000.0);

    // As systemd restarts the service: SIGTERM, then a new server once the
    // old one has gone; the clients notice the loss meanwhile.
    QElapsedTimer restart;
    restart.start();
    first.terminate();
    while (first.state() != QProcess::NotRunning && restart.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        first.waitForFinished(10);
    }
    while (namedCount(all) > 0 && restart.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    std::printf("  %5.1f s: the old server is gone, %d clients still named\n", restart.elapsed() / 1000.0,
                namedCount(all));
    bench::Child second;
    startServer(second, port, clients);
    const double cpuBefore = cpuSeconds(second.processId());
    int last = -1;
    qint64 allBackMs = -1;
    while (restart.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        const int named = namedCount(all);
        if (named != last && named % 100 == 0)
            std::printf("  %5.1f s: %d named again\n", restart.elapsed() / 1000.0, named);
        last = named;
        if (named == clients) {
            allBackMs = restart.elapsed();
            break;
        }
    }
    const double cpu = cpuSeconds(second.processId()) - cpuBefore;
    if (allBackMs >= 0)
        std::printf("all %d named again %.1f s after the restart; the server's join storm cost %.2f s of processor\n",
                    clients, allBackMs / 1000.0, cpu);
    else
        std::printf("only %d of %d named again after 60 s\n", namedCount(all), clients);
    std::printf("goal (every client named again within 35 s): %s\n",
                allBackMs >= 0 && allBackMs <= 35000 ? "met" : "NOT met");
    for (auto &c : all)
        c->reconnect.stop();
    all.clear();
    second.terminate();
    second.waitForFinished(5000);
    return 0;
}
