// The room's budget shared under a flood, and the pacing of each client's queue.

#include "server/lines/pacing.h"
#include "server/lines/roombudget.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

#include <algorithm>
#include <vector>

class tst_Lines : public QObject
{
    Q_OBJECT
private slots:
    void roomIsSharedFairly_data();
    void roomIsSharedFairly();
    void pacerWakesInTimeOrderNeverEarly();
};

void tst_Lines::roomIsSharedFairly_data()
{
    QTest::addColumn<int>("heavy");       // senders posting 10 lines a second
    QTest::addColumn<int>("heavyBytes");  // each line's size
    QTest::addColumn<int>("light");       // senders posting a line every 2 s
    QTest::addColumn<bool>("lightJoinLate"); // in the middle of the flood
    QTest::addColumn<bool>("lightLosesNothing");
    QTest::newRow("a quiet room: everyone passes") << 4 << 100 << 10 << false << true;
    QTest::newRow("forty machines flood with long lines") << 80 << 6000 << 1 << false << true;
    QTest::newRow("twelve machines flood with short lines") << 24 << 100 << 3 << false << true;
    QTest::newRow("two hundred machines flood with long lines") << 400 << 6000 << 3 << false << true;
    QTest::newRow("four hundred machines flood with short lines") << 800 << 100 << 2 << false << true;
    QTest::newRow("newcomers during a flood share what is left") << 400 << 100 << 2 << true << false;
}

void tst_Lines::roomIsSharedFairly()
{
    QFETCH(int, heavy);
    QFETCH(int, heavyBytes);
    QFETCH(int, light);
    QFETCH(bool, lightJoinLate);
    QFETCH(bool, lightLosesNothing);
    const server::RoomBudget::Settings settings;
    server::RoomBudget room(settings);
    std::vector<int> senders(size_t(heavy + light));
    int lightSent = 0, lightPassed = 0, passedLate = 0;
    qint64 bytesLate = 0;
    const qint64 ms = 1000000;
    const qint64 lateJoin = 5000 * ms;
    // Twenty seconds on a clock of the test's own, in 10 ms steps; the
    // senders start at staggered moments, as people do.
    for (qint64 t = 1; t <= 20000; t += 10) {
        for (int i = 0; i < heavy + light; ++i) {
            const bool isHeavy = i < heavy;
            const qint64 period = isHeavy ? 100 : 2000;
            if ((t + i * 37) % period >= 10)
                continue;
            const qint64 since = !isHeavy && lightJoinLate ? lateJoin : 0;
            if (t * ms < since)
                continue;
            const int bytes = isHeavy ? heavyBytes : 100;
            const bool passed = server::RoomBudget::passes(room.admit(&senders[size_t(i)], bytes, t * ms, since));
            if (!isHeavy) {
                ++lightSent;
                lightPassed += passed;
                if (!passed && qEnvironmentVariableIsSet("ROOM_DETAIL"))
                    qInfo("light %d lost at %lld ms", i, t);
            }
            if (passed && t > 10000) {
                ++passedLate;
                bytesLate += bytes;
            }
        }
    }
    if (lightLosesNothing)
        QCOMPARE(lightPassed, lightSent);
    else
        QVERIFY(lightPassed < lightSent);
    QVERIFY(lightPassed > 0);
    // Over the last ten seconds the room carries about its rate, and never
    // what the flood would have it carry; the people's lines on top.
    QVERIFY2(passedLate <= 10 * settings.linesPerSecond * 1.3 + light * 5, qPrintable(QString::number(passedLate)));
    QVERIFY2(bytesLate <= 10 * settings.bytesPerSecond * 1.3 + light * 500, qPrintable(QString::number(bytesLate)));
}

void tst_Lines::pacerWakesInTimeOrderNeverEarly()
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

QTEST_GUILESS_MAIN(tst_Lines)
#include "tst_lines.moc"
