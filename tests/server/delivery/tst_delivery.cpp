// Each client's queue, its pacing, and the threads that write them: what
// every client gets, in order, whoever writes it and however slowly it reads.

#include "server/delivery/pacing.h"
#include "server/delivery/writers.h"

#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One end for the server's writer, one for the reader of the test.
struct Pair
{
    int server = -1;
    int reader = -1;
    QByteArray read;

    Pair(int bufferBytes = 0)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            qFatal("no socket pair");
        server = ends[0];
        reader = ends[1];
        ::fcntl(server, F_SETFL, O_NONBLOCK);
        ::fcntl(reader, F_SETFL, O_NONBLOCK);
        if (bufferBytes > 0) {
            ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
            ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        }
    }
    ~Pair()
    {
        ::close(server);
        ::close(reader);
    }
    // False at the end of the stream.
    bool drain()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0)
                read.append(buffer, n);
            else
                return n < 0;
        }
    }
};

server::Outbox::Settings quick()
{
    server::Outbox::Settings settings;
    settings.gapMs = 0;
    return settings;
}

} // namespace

class tst_Delivery : public QObject
{
    Q_OBJECT
private slots:
    void pacerWakesInTimeOrderNeverEarly();
    void everyClientGetsItsOwnInOrder_data();
    void everyClientGetsItsOwnInOrder();
    void slowReaderGetsAllAndStalledOneIsDropped();
    void brokenConnectionIsDroppedWithNothingWaiting();
    void refusedClientGetsItsLastLinesThenTheEnd();
};

void tst_Delivery::everyClientGetsItsOwnInOrder_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("bufferBytes");
    QTest::newRow("one writer") << 1 << 0;
    QTest::newRow("three writers") << 3 << 0;
    // Small buffers: the writers hold what the system does not take.
    QTest::newRow("three writers, full buffers") << 3 << 4096;
}

void tst_Delivery::everyClientGetsItsOwnInOrder()
{
    // Lines to everyone and lines to one, mixed: each client must get
    // exactly what was posted to it, in the order it was posted, from
    // whichever writer holds it.
    QFETCH(int, threads);
    QFETCH(int, bufferBytes);
    int dropped = 0;
    // Four clients a writer, so that every writer has some.
    server::Writers writers(threads, quick(), {[&](server::Writers::Link, const char *) { ++dropped; }, [](server::Writers::Link) {}},
                            nullptr, 4);
    QCOMPARE(writers.threads(), threads);
    constexpr int clients = 12;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<server::Writers::Link> links;
    for (int i = 0; i < clients; ++i) {
        pairs.push_back(std::make_unique<Pair>(bufferBytes));
        links.push_back(writers.open(pairs.back()->server, nullptr, false));
        QVERIFY(links.back() != 0);
    }
    std::vector<QByteArray> expected(clients);
    for (int n = 0; n < 300; ++n) {
        if (n % 3 == 0) {
            const QByteArray own = "own " + QByteArray::number(n) + '\n';
            writers.post(links[n % clients], own);
            expected[n % clients] += own;
        } else {
            const QByteArray all = "all " + QByteArray::number(n) + QByteArray(n % 50, 'x') + '\n';
            writers.postToMany(links, all);
            for (QByteArray &e : expected)
                e += all;
        }
    }
    const auto allRead = [&] {
        bool done = true;
        for (int i = 0; i < clients; ++i) {
            pairs[i]->drain();
            done = done && pairs[i]->read.size() >= expected[i].size();
        }
        return done;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allRead(), 10000);
    for (int i = 0; i < clients; ++i)
        QCOMPARE(pairs[i]->read, expected[i]);
    QTRY_VERIFY(writers.drained());
    QCOMPARE(dropped, 0);
}

void tst_Delivery::slowReaderGetsAllAndStalledOneIsDropped()
{
    // One client reads only after its buffers filled; another never reads.
    // The first gets everything; the second is given up, and its writer
    // says so, with nothing left counted as waiting.
    server::Outbox::Settings settings = quick();
    settings.stallMs = 300;
    QList<server::Writers::Link> dropped;
    server::Writers writers(2, settings,
                            {[&](server::Writers::Link link, const char *) { dropped.append(link); }, [](server::Writers::Link) {}});
    Pair slow(4096), stalled(4096);
    const server::Writers::Link slowLink = writers.open(slow.server, nullptr, false);
    const server::Writers::Link stalledLink = writers.open(stalled.server, nullptr, false);
    const server::Writers::Link both[] = {slowLink, stalledLink};
    QByteArray expected;
    for (int n = 0; n < 200; ++n) {
        const QByteArray line = QByteArray::number(n) + ' ' + QByteArray(500, 'y') + '\n';
        writers.postToMany(both, line);
        expected += line;
    }
    // Nobody has read yet: 200 lines of 500 bytes cannot all have left.
    QVERIFY(!writers.drained());
    QTRY_VERIFY_WITH_TIMEOUT((slow.drain(), slow.read.size() >= expected.size()), 10000);
    QCOMPARE(slow.read, expected);
    QTRY_COMPARE_WITH_TIMEOUT(dropped, QList<server::Writers::Link>{stalledLink}, 5000);
    QTRY_VERIFY(writers.drained());
}

void tst_Delivery::brokenConnectionIsDroppedWithNothingWaiting()
{
    // A client whose reader has gone: the first write to it fails, it is
    // given up and its writer says so, and the line taken for that write
    // counts as gone, so that a server stopping does not wait for it.
    QList<server::Writers::Link> dropped;
    server::Writers writers(1, quick(),
                            {[&](server::Writers::Link link, const char *) { dropped.append(link); }, [](server::Writers::Link) {}});
    Pair broken, reading;
    const server::Writers::Link brokenLink = writers.open(broken.server, nullptr, false);
    const server::Writers::Link both[] = {brokenLink, writers.open(reading.server, nullptr, false)};
    ::close(std::exchange(broken.reader, -1));
    QByteArray expected;
    for (int n = 0; n < 20; ++n) {
        const QByteArray line = "line " + QByteArray::number(n) + '\n';
        writers.postToMany(both, line);
        expected += line;
    }
    QTRY_COMPARE(dropped, QList<server::Writers::Link>{brokenLink});
    QTRY_VERIFY((reading.drain(), reading.read.size() >= expected.size()));
    QCOMPARE(reading.read, expected);
    QTRY_VERIFY(writers.drained());
}

void tst_Delivery::refusedClientGetsItsLastLinesThenTheEnd()
{
    // Closed when drained: what was queued arrives whole, then the end of
    // the stream, and the owner hears that it ended.
    QList<server::Writers::Link> ended;
    server::Writers writers(2, quick(), {[](server::Writers::Link, const char *) {}, [&](server::Writers::Link link) { ended.append(link); }});
    Pair pair(4096);
    const server::Writers::Link link = writers.open(pair.server, nullptr, false);
    QByteArray expected;
    for (int n = 0; n < 50; ++n) {
        const QByteArray line = QByteArray::number(n) + ' ' + QByteArray(300, 'z') + '\n';
        writers.post(link, line);
        expected += line;
    }
    writers.closeWhenDrained(link);
    writers.post(link, "after the end\n"); // never sent
    QTRY_VERIFY_WITH_TIMEOUT(!pair.drain(), 10000);
    QCOMPARE(pair.read.size(), expected.size());
    QCOMPARE(pair.read, expected);
    QTRY_COMPARE(ended, QList<server::Writers::Link>{link});
    QTRY_VERIFY(writers.drained());
}

void tst_Delivery::pacerWakesInTimeOrderNeverEarly()
{
    // Clients come to wait in any order (a gap that began earlier may be
    // asked for later); each is woken once, in the order its gap ends.
    QList<std::pair<int, qint64>> woken;
    server::Pacer *pacer = nullptr;
    server::Pacer p(5, [&](const void *client) { woken.append({int(reinterpret_cast<quintptr>(client)), pacer->now()}); });
    pacer = &p;
    const qint64 t = p.now();
    const QList<std::pair<int, qint64>> asked = {{3, 30}, {1, 10}, {4, 40}, {2, 20}, {5, 25}};
    for (const auto &[client, ms] : asked)
        p.wakeAt(reinterpret_cast<const void *>(quintptr(client)), t + ms * 1000000);
    p.forget(reinterpret_cast<const void *>(quintptr(4)));
    QTRY_COMPARE_WITH_TIMEOUT(woken.size(), 4, 2000);
    QTest::qWait(60);
    QCOMPARE(woken.size(), 4);
    const QList<int> order = {1, 2, 5, 3};
    for (int i = 0; i < order.size(); ++i) {
        QCOMPARE(woken[i].first, order[i]);
        const qint64 due = std::find_if(asked.cbegin(), asked.cend(), [&](const auto &a) { return a.first == order[i]; })->second;
        QVERIFY2(woken[i].second >= t + due * 1000000, "woken before its gap ended");
    }
}

QTEST_GUILESS_MAIN(tst_Delivery)
#include "tst_delivery.moc"
