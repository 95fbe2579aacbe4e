#include "server/loop/epolldispatcher.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The server's loop under what Qt asks of a loop: the rest of the server's
// tests run on it too (see tst_server's main).
class tst_Loop : public QObject
{
    Q_OBJECT
private slots:
    void timersKeepTheirOrderAndMayEndThemselves();
    void eachReadySocketIsServed();
    void wokenFromAnotherThreadAndFromWithin();
};

void tst_Loop::timersKeepTheirOrderAndMayEndThemselves()
{
    QStringList fired;
    QTimer later, sooner, zero, again;
    later.setSingleShot(true);
    sooner.setSingleShot(true);
    zero.setSingleShot(true);
    connect(&later, &QTimer::timeout, this, [&] { fired << "later"; });
    connect(&sooner, &QTimer::timeout, this, [&] { fired << "sooner"; });
    connect(&zero, &QTimer::timeout, this, [&] { fired << "zero"; });
    // A repeating timer that stops itself on its third beat, and runs a
    // loop of its own on the second: it is not fired again inside it.
    int beats = 0;
    connect(&again, &QTimer::timeout, this, [&] {
        fired << QStringLiteral("beat %1").arg(++beats);
        if (beats == 2) {
            QEventLoop nested;
            QTimer::singleShot(40, &nested, &QEventLoop::quit);
            nested.exec();
        }
        if (beats == 3)
            again.stop();
    });
    later.start(120);
    sooner.start(30);
    zero.start(0);
    again.start(10);
    QTRY_VERIFY(fired.contains("later"));
    // A fourth beat would be due before this fence, and so fire before it.
    bool fenced = false;
    QTimer::singleShot(50, this, [&] { fenced = true; });
    QTRY_VERIFY(fenced);
    QCOMPARE(beats, 3);
    QCOMPARE(fired.first(), QStringLiteral("zero"));
    QVERIFY(fired.indexOf("beat 1") < fired.indexOf("sooner"));
    QVERIFY(fired.indexOf("sooner") < fired.indexOf("later"));
    // A timer killed before its time never fires.
    QTimer killed;
    bool fires = false;
    connect(&killed, &QTimer::timeout, this, [&] { fires = true; });
    killed.start(20);
    QVERIFY(killed.remainingTime() > 0);
    killed.stop();
    fenced = false;
    QTimer::singleShot(40, this, [&] { fenced = true; });
    QTRY_VERIFY(fenced);
    QVERIFY(!fires);
}

void tst_Loop::eachReadySocketIsServed()
{
    // Many sockets, one of them speaking, then another: each is read; a
    // write notifier and a closed socket whose number is reused behave.
    QTcpServer listener;
    listener.setMaxPendingConnections(1000);
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    }
    std::vector<QTcpSocket *> served;
    const auto accepted = [&] {
        while (QTcpSocket *s = listener.nextPendingConnection())
            served.push_back(s);
        return int(served.size());
    };
    QTRY_COMPARE(accepted(), 40);
    QList<quint16> readFrom;
    for (QTcpSocket *s : served)
        connect(s, &QIODevice::readyRead, this, [&readFrom, s] {
            if (!s->readAll().isEmpty())
                readFrom.append(s->peerPort());
        });
    clients[27]->write("hello");
    QTRY_COMPARE(readFrom, QList<quint16>{clients[27]->localPort()});
    clients[3]->write("again");
    QTRY_COMPARE(readFrom, (QList<quint16>{clients[27]->localPort(), clients[3]->localPort()}));
    // Closed and opened again under the same number, without a word.
    int fds[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    auto first = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    ::close(fds[0]);
    ::close(fds[1]);
    first.reset();
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    QSocketNotifier second(fds[0], QSocketNotifier::Read);
    QSocketNotifier writable(fds[0], QSocketNotifier::Write);
    int readable = 0, writes = 0;
    connect(&second, &QSocketNotifier::activated, this, [&] {
        char c;
        if (::read(fds[0], &c, 1) == 1)
            ++readable;
    });
    connect(&writable, &QSocketNotifier::activated, this, [&] {
        ++writes;
        writable.setEnabled(false);
    });
    QVERIFY(::write(fds[1], "x", 1) == 1);
    QTRY_COMPARE(readable, 1);
    QCOMPARE(writes, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

void tst_Loop::wokenFromAnotherThreadAndFromWithin()
{
    // A call queued from another thread while the loop waits on nothing
    // else but a far guard wakes it, and the wait for more events returns
    // once it has been made, long before the guard.
    std::atomic<bool> blocking{false};
    const QMetaObject::Connection watching =
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
                [&] { blocking = true; });
    bool guarded = false;
    bool called = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [&] { guarded = true; });
    guard.start(10000);
    std::thread other([&] {
        while (!blocking)
            std::this_thread::yield();
        QMetaObject::invokeMethod(this, [&] { called = true; }, Qt::QueuedConnection);
    });
    while (!called && !guarded)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    other.join();
    disconnect(watching);
    QVERIFY(called);
    QVERIFY(!guarded);
    // Deleted later, within the loop's own turn.
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    QTRY_VERIFY(!doomed);
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_Loop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loop.moc"
