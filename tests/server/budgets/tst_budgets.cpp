// The room's budget shared under a flood.

#include "server/budgets/roombudget.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

#include <algorithm>
#include <queue>
#include <tuple>
#include <vector>

class tst_Budgets : public QObject
{
    Q_OBJECT
private slots:
    void roomIsSharedFairly_data();
    void roomIsSharedFairly();
    void roomCarriesNoMoreThanTheServerCan_data();
    void roomCarriesNoMoreThanTheServerCan();
    void aFloodsFirstBurstHoldsAReaderBriefly();
    void whatOneServerLetsInEveryServerDoes_data();
    void whatOneServerLetsInEveryServerDoes();
};

void tst_Budgets::roomIsSharedFairly_data()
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

void tst_Budgets::roomIsSharedFairly()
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

void tst_Budgets::roomCarriesNoMoreThanTheServerCan_data()
{
    QTest::addColumn<double>("carried"); // lines a second the server can deliver to all
    QTest::addColumn<int>("people");     // in the chat before the flood, a line every 2 s
    QTest::addColumn<bool>("peopleLoseNothing");
    QTest::newRow("a few thousand readers: below the room's own rate") << 10.0 << 0 << false;
    QTest::newRow("people in the chat take from the same") << 10.0 << 3 << false;
    QTest::newRow("room for the people's lines on top") << 90.0 << 3 << true;
    QTest::newRow("a small room: the room's own rate") << 1000.0 << 3 << true;
}

void tst_Budgets::roomCarriesNoMoreThanTheServerCan()
{
    // Twenty senders at ten lines a second each, for 20 s: whatever the
    // room's own budget, no more passes than the server can carry, people's
    // lines included, and that much does pass.
    QFETCH(double, carried);
    QFETCH(int, people);
    QFETCH(bool, peopleLoseNothing);
    const server::RoomBudget::Settings settings;
    server::RoomBudget room(settings);
    room.carryAtMost(carried);
    // The room's rate, and the people's on top of it.
    const double rate = std::min(carried, 2 * settings.linesPerSecond);
    std::vector<int> senders(size_t(20 + people));
    constexpr qint64 second = 1'000'000'000;
    int passed = 0;
    int peoplePassed = 0;
    for (qint64 t = 0; t < 20 * second; t += second / 10) {
        for (int i = 0; i < 20; ++i)
            passed += server::RoomBudget::passes(room.admit(&senders[size_t(i)], 100, t + i * 1000, 10 * second));
        if (t % (2 * second) == 0) {
            for (int i = 20; i < 20 + people; ++i) {
                const bool through = server::RoomBudget::passes(room.admit(&senders[size_t(i)], 100, t + i * 1000, 0));
                passed += through;
                peoplePassed += through;
            }
        }
    }
    const double burst = settings.lineBurst * std::min(carried, settings.linesPerSecond) / settings.linesPerSecond;
    QVERIFY2(passed <= 20 * rate + 2 * burst + 20, qPrintable(QString::number(passed)));
    QVERIFY2(passed >= 20 * std::min(carried, settings.linesPerSecond) * 0.8, qPrintable(QString::number(passed)));
    if (peopleLoseNothing)
        QCOMPARE(peoplePassed, people * 10);
}

QTEST_GUILESS_MAIN(tst_Budgets)
void tst_Budgets::aFloodsFirstBurstHoldsAReaderBriefly()
{
    // 800 connections begin at once, each a short line every 100 ms (short
    // lines pass the byte budget long ones meet). Every line the room lets
    // through reaches a paced reader 5 ms after the one before: a person's
    // line waits behind what is queued, and may wait at most 250 ms.
    server::RoomBudget room(server::RoomBudget::Settings{});
    constexpr qint64 ms = 1'000'000;
    constexpr qint64 gapNs = 5 * ms;
    std::vector<int> senders(800);
    qint64 backlogNs = 0, worstNs = 0, last = 0;
    for (qint64 now = 0; now < 3000 * ms; now += ms) {
        for (size_t i = 0; i < senders.size(); ++i) {
            if ((now / ms + qint64(i)) % 100 != 0)
                continue;
            if (!server::RoomBudget::passes(room.admit(&senders[i], 60, now, 0)))
                continue;
            backlogNs = std::max<qint64>(0, backlogNs - (now - last)) + gapNs;
            last = now;
            worstNs = std::max(worstNs, backlogNs);
        }
    }
    qInfo("a reader waits at most %lld ms", worstNs / ms);
    QVERIFY2(worstNs <= 250 * ms, qPrintable(QStringLiteral("%1 ms").arg(worstNs / ms)));
}

void tst_Budgets::whatOneServerLetsInEveryServerDoes_data()
{
    // Three servers, 2000 users each, who were in the chat before and post
    // a short line each every 60 s on average: the room is offered this
    // many lines a second, over its 60. A line its own server let in comes
    // to the others a few ms later.
    QTest::addColumn<int>("offered");
    QTest::addColumn<bool>("newcomers");
    QTest::newRow("at the room's rate") << 60 << false;
    QTest::newRow("over it") << 100 << false;
    QTest::newRow("far over it") << 200 << false;
    QTest::newRow("far over it, all newcomers") << 200 << true;
}

void tst_Budgets::whatOneServerLetsInEveryServerDoes()
{
    QFETCH(int, offered);
    QFETCH(bool, newcomers);
    constexpr int servers = 3, users = 2000;
    constexpr qint64 ms = 1'000'000, seconds = 20;
    std::vector<server::RoomBudget> rooms(servers, server::RoomBudget(server::RoomBudget::Settings{}));
    for (server::RoomBudget &room : rooms)
        room.keepRoomForOtherServers();
    std::vector<int> people(servers * users);
    const auto remoteId = [](int user) {
        return server::SenderId::remote(QByteArray::number(user / users), QString::number(user));
    };
    // (when, server, user, whether it comes from elsewhere)
    using Event = std::tuple<qint64, int, int, bool>;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    quint32 random = 12345;
    const auto next = [&random] { return random = random * 1664525u + 1013904223u; };
    for (qint64 line = 0; line < offered * seconds; ++line) {
        const int user = int(next() % people.size());
        events.emplace(qint64(next() % (seconds * 1000)) * ms, user / users, user, false);
    }
    qint64 letIn = 0, missed = 0;
    while (!events.empty()) {
        const auto [when, at, user, elsewhere] = events.top();
        events.pop();
        const qint64 since = newcomers ? when : 0;
        if (!elsewhere) {
            if (!server::RoomBudget::passes(rooms[at].admit(&people[user], 80, when, since)))
                continue;
            ++letIn;
            for (int other = 0; other < servers; ++other)
                if (other != at)
                    events.emplace(when + qint64(1 + next() % 8) * ms, other, user, true);
        } else if (!server::RoomBudget::passes(rooms[at].admitFromElsewhere(remoteId(user), 80, when, since))) {
            ++missed;
        }
    }
    qInfo("%lld lines let in, %lld missed another server", letIn, missed);
    QCOMPARE(missed, 0);
    // Still the room's budget: its rate and a burst or two, however many
    // servers share it (people before a flood have a budget of their own).
    QVERIFY2(letIn <= qMin<qint64>(offered, 2 * 60) * seconds + 40, qPrintable(QString::number(letIn)));
}

#include "tst_budgets.moc"
