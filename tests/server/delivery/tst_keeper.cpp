#include "server/delivery/keeper.h"
#include "server/rules/keptlines.h"
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"

#include "wire/codec.h"

#include "../../support/localstores.h"
#include "wire/grammar.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace server;

namespace {

constexpr Writers::Link bobsLink = 1;
constexpr Writers::Link alicesLink = 2;

// A server's worth of what the keeper asks: the stores in a file of their
// own, asked on a thread of their own, and what it posts and tells.
struct Office
{
    explicit Office(bool onAThread)
    {
        if (!stores.opened)
            qFatal("%s", qPrintable(stores.problem));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        bindings.claim(nickKey("alice"), {"alice", aliceKey, now, now});
        if (onAThread)
            thread = std::make_unique<StoreThread>(QStringLiteral("stores"));
        keeper.setStores(&bindings, &mailboxes, thread.get());
    }
    ~Office() { keeper.setStores(nullptr, nullptr, nullptr); }
    QByteArrayList to(Writers::Link link) const { return posted.value(link); }
    QByteArrayList privateLinesTo(Writers::Link link) const
    {
        QByteArrayList lines;
        for (const QByteArray &m : posted.value(link))
            if (m.startsWith("#P"))
                lines.append(m);
        return lines;
    }
    int questionsTo(Writers::Link link) const { return int(posted.value(link).count(wire::nickQuestion())); }
    void say(const QByteArray &text) { keeper.keep(nickKey("alice"), "alice", "#Palice;bob 09:00>;" + text, {bobsLink, "bob", "address 10.0.0.2"}); }

    QTemporaryDir dir;
    LocalStores stores{dir.filePath(QStringLiteral("nicks.sqlite"))};
    SqliteNickBindings &bindings = stores.bindings;
    SqliteMailboxes &mailboxes = stores.mailboxes;
    std::unique_ptr<StoreThread> thread;
    const QByteArray aliceKey = QByteArray(32, 'a');
    LineBudgets budgets{LineBudgets::Settings{}};
    Questions questions;
    QHash<Writers::Link, QByteArrayList> posted;
    QByteArrayList told;
    Keeper keeper{{},
                  {[this](Writers::Link link, const QByteArray &m) { posted[link].append(m); },
                   [this](const QByteArray &nick, const QString &text) { told.append(nick + ": " + wire::toWindows1251(text)); }},
                  budgets, questions};
};

} // namespace

class tst_Keeper : public QObject
{
    Q_OBJECT
private slots:
    void keptForABoundOwnerOnly_data();
    void keptForABoundOwnerOnly();
    void keptLinesComeFirstAndCountOnceAnswered();
    void aLiveLineWaitsBehindALineStillBeingKept();
};

void tst_Keeper::keptForABoundOwnerOnly_data()
{
    QTest::addColumn<bool>("onAThread");
    QTest::newRow("stores asked here") << false;
    QTest::newRow("stores on a thread") << true;
}

void tst_Keeper::keptForABoundOwnerOnly()
{
    QFETCH(bool, onAThread);
    Office office(onAThread);
    office.say("hello");
    office.keeper.keep(nickKey("nobody"), "nobody", "#Pnobody;bob 09:00>;hi", {bobsLink, "bob", "address 10.0.0.2"});
    QTRY_COMPARE(office.to(bobsLink).size(), 2);
    QCOMPARE(office.to(bobsLink),
             (QByteArrayList{serverLine(keptNotice(QStringLiteral("alice"))), serverLine(notInChat(QStringLiteral("nobody")))}));
    QCOMPARE(office.mailboxes.waiting(nickKey("alice"), office.aliceKey)->size(), 1);
}

void tst_Keeper::keptLinesComeFirstAndCountOnceAnswered()
{
    Office office(false);
    office.say("first");
    office.say("second");
    // Another key of the nick, or a plain client, gets none of them.
    office.keeper.arrived(alicesLink, nickKey("alice"), "alice", QByteArray(32, 'x'), KeptDelivery::Asking::EveryLine);
    QVERIFY(office.privateLinesTo(alicesLink).isEmpty());
    office.keeper.left(alicesLink);

    office.keeper.arrived(alicesLink, nickKey("alice"), "alice", office.aliceKey, KeptDelivery::Asking::EveryLine);
    office.keeper.toOwner(alicesLink, "#Palice;bob 09:00>;live");
    // Each with its question, the live one behind them all.
    const QByteArrayList lines = office.privateLinesTo(alicesLink);
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).contains("first"));
    QVERIFY(lines.at(1).contains("second"));
    QCOMPARE(lines.at(2), QByteArray("#Palice;bob 09:00>;live"));
    QCOMPARE(office.questionsTo(alicesLink), 2);
    // Delivered once both are answered, not before.
    QVERIFY(office.keeper.answered(alicesLink, "#Nalice"));
    QVERIFY(office.told.isEmpty());
    QCOMPARE(office.mailboxes.waiting(nickKey("alice"), office.aliceKey)->size(), 2);
    QVERIFY(office.keeper.answered(alicesLink, "#Nalice"));
    QCOMPARE(office.told, QByteArrayList{"bob: " + wire::toWindows1251(deliveredNotice(QStringLiteral("alice"), 2))});
    QVERIFY(office.mailboxes.waiting(nickKey("alice"), office.aliceKey)->isEmpty());
    // Once all are answered, a "#N" is a nick's answer again, not one of theirs.
    QVERIFY(!office.keeper.answered(alicesLink, "#Nalice"));
}

void tst_Keeper::aLiveLineWaitsBehindALineStillBeingKept()
{
    // She comes while bob's lines are on their way to the store, the
    // second still waiting for the first to be written: his next, live
    // line must pass neither.
    Office office(true);
    office.say("one");
    office.say("two");
    office.keeper.arrived(alicesLink, nickKey("alice"), "alice", office.aliceKey, KeptDelivery::Asking::EveryLine);
    office.keeper.toOwner(alicesLink, "#Palice;bob 09:00>;live");
    QTRY_COMPARE(office.privateLinesTo(alicesLink).size(), 3);
    const QByteArrayList lines = office.privateLinesTo(alicesLink);
    QVERIFY2(lines.at(0).contains("one") && lines.at(1).contains("two"), lines.join('|').constData());
    QCOMPARE(lines.at(2), QByteArray("#Palice;bob 09:00>;live"));
}

QTEST_GUILESS_MAIN(tst_Keeper)
#include "tst_keeper.moc"
