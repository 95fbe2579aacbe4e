// What the room said while a user was away, against the real server on its
// own loop, with a real SQLite file.

#include "server/chatserver.h"
#include "server/history/roomhistory.h"
#include "server/stores/storethread.h"
#include "server/loop/epolldispatcher.h"
#include "server/rules/keptlines.h"
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"
#include "wire/codec.h"

#include "../support/localstores.h"
#include "../support/rawpeers.h"
#include "../support/storedserver.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// One server over one state file, keeping the room's history, asked soon
// after each line so that a test need not wait long.
struct Office : StoredServer
{
    explicit Office(const QString &file, server::ChatServer::Options options = {})
        : StoredServer(file, asked(options), History::Kept)
    {
    }
    static server::ChatServer::Options asked(server::ChatServer::Options options)
    {
        options.history.askEveryMs = 100;
        return options;
    }
};

// Alice with her key, answering every "#N" after the first as a client
// does, unless told not to.
struct Alice : TlsPeer
{
    explicit Alice(bool answers = true) : TlsPeer("127.0.21.1", &aliceKey())
    {
        if (answers)
            answerEveryQuestion(*this, "alice");
    }
    // The room's lines it got, the server's aside.
    QByteArrayList roomLines() const
    {
        QByteArrayList lines;
        for (const QByteArray &m : messagesIn(received))
            if (m.startsWith("#M") && !m.startsWith("#M" + wire::toWindows1251(server::serverName())))
                lines.append(m);
        return lines;
    }
    // Everything it was asked is answered and on the wire, and the server
    // has asked after the last line it was given.
    bool answeredAll()
    {
        return QTest::qWaitFor([&] {
            const QByteArrayList all = messagesIn(received);
            return !all.isEmpty() && all.last() == "#N" && socket.bytesToWrite() == 0
                   && socket.encryptedBytesToWrite() == 0;
        });
    }
    void leave()
    {
        socket.disconnectFromHost();
        closed();
    }
};

QByteArray fromBob(const QByteArray &text)
{
    return "#Mbob 09:00>;" + text;
}

// As a line said today comes to whoever was away.
QByteArray saidToday(const QByteArray &text)
{
    return "#Mbob " + QTime::currentTime().toString(QStringLiteral("HH:mm")).toLatin1() + ">;" + text;
}

// Bob says each line and waits for it to come back to him.
void say(Peer &bob, const QByteArrayList &texts)
{
    for (const QByteArray &text : texts) {
        bob.say(fromBob(text));
        QVERIFY(QTest::qWaitFor([&] { return bob.received.join().contains(text); }));
    }
}

} // namespace

class tst_History : public QObject
{
    Q_OBJECT
private slots:
    void whatWasSaidComesOnceAfterComingBack();
    void theRoomsPastIsForThoseWhoWereInIt();
    void aReplayNotAnsweredComesAgainAndTheRestIsCounted();
    void keptAcrossARestart();
    void besideTheLinesKeptForHer();
    void nothingKeptWhenTurnedOff();
    void namedWhileTheStoreLoads();
    void administered();
};

void tst_History::whatWasSaidComesOnceAfterComingBack()
{
    QTemporaryDir state;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")));
    Peer bob("127.0.21.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    {
        Alice alice;
        QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
        say(bob, {"while she is here"});
        QVERIFY(alice.answeredAll());
        alice.leave();
    }
    say(bob, {"one", "two; three"});
    Alice back;
    QVERIFY(back.join(office.chat->tlsPort(), "alice"));
    say(bob, {"live"});
    LOOP_COMPARE(back.roomLines().size(), 3);
    // Oldest first, labelled with when they were said, before the live one.
    QCOMPARE(back.roomLines(), (QByteArrayList{saidToday("one"), saidToday("two; three"), fromBob("live")}));
    QVERIFY(back.answeredAll());
    back.leave();
    // Given once: the next connection gets nothing of it.
    Alice again;
    QVERIFY(again.join(office.chat->tlsPort(), "alice"));
    say(bob, {"now"});
    LOOP_VERIFY(!again.roomLines().isEmpty());
    QCOMPARE(again.roomLines(), QByteArrayList{fromBob("now")});
}

void tst_History::theRoomsPastIsForThoseWhoWereInIt()
{
    QTemporaryDir state;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")));
    Peer bob("127.0.21.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    say(bob, {"before anyone came"});
    // A key new to the room.
    Alice alice;
    QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
    // A plain connection, which no key holds, back after a line.
    {
        Peer carol("127.0.21.3");
        QVERIFY(carol.join(office.chat->port(), "carol"));
    }
    say(bob, {"while carol was away"});
    Peer carol("127.0.21.3");
    QVERIFY(carol.join(office.chat->port(), "carol"));
    say(bob, {"after"});
    LOOP_VERIFY(alice.roomLines().contains(fromBob("after")) && carol.lines().contains(fromBob("after")));
    QCOMPARE(alice.roomLines(), (QByteArrayList{fromBob("while carol was away"), fromBob("after")}));
    QVERIFY(!carol.received.join().contains("while carol was away"));
}

void tst_History::aReplayNotAnsweredComesAgainAndTheRestIsCounted()
{
    QTemporaryDir state;
    server::ChatServer::Options options;
    options.history.replay = 3;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")), options);
    Peer bob("127.0.21.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    {
        // Her first time: nothing to give, and the room is hers from now.
        Alice first;
        QVERIFY(first.join(office.chat->tlsPort(), "alice"));
        first.leave();
    }
    say(bob, {"1", "2", "3", "4", "5"});
    const QByteArrayList newest{saidToday("3"), saidToday("4"), saidToday("5")};
    const QByteArray leftOut =
        server::serverLine(QStringLiteral("Пока вас не было, сказано больше, чем сервер показывает: 2 более ранних "
                                          "сообщений не показаны"));
    // Read, but gone before it answered: none of it counts as given.
    {
        Alice silent(false);
        QVERIFY(silent.join(office.chat->tlsPort(), "alice"));
        LOOP_COMPARE(silent.roomLines(), newest);
        QVERIFY(messagesIn(silent.received).contains(leftOut));
        silent.leave();
    }
    Alice alice;
    QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
    LOOP_COMPARE(alice.roomLines(), newest);
    QVERIFY(messagesIn(alice.received).contains(leftOut));
}

void tst_History::keptAcrossARestart()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    auto office = std::make_unique<Office>(file);
    {
        Peer bob("127.0.21.2");
        QVERIFY(bob.join(office->chat->port(), "bob"));
        {
            Alice alice;
            QVERIFY(alice.join(office->chat->tlsPort(), "alice"));
            say(bob, {"seen"});
            QVERIFY(alice.answeredAll());
            alice.leave();
        }
        say(bob, {"missed"});
        // Stopped while she was away: what she had and what was said are written.
        office.reset();
    }
    office = std::make_unique<Office>(file);
    Alice alice;
    QVERIFY(alice.join(office->chat->tlsPort(), "alice"));
    LOOP_VERIFY(!alice.roomLines().isEmpty());
    QCOMPARE(alice.roomLines(), QByteArrayList{saidToday("missed")});
}

void tst_History::besideTheLinesKeptForHer()
{
    // The room's past and her kept lines each ask "#N" on one connection:
    // each answer counts for whoever asked that question.
    QTemporaryDir state;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")));
    Peer bob("127.0.21.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    {
        Alice first;
        QVERIFY(first.join(office.chat->tlsPort(), "alice"));
        first.leave();
    }
    LOOP_COMPARE(office.chat->clientCount(), 1);
    say(bob, {"public"});
    bob.say("#Palice;bob 09:00>;private");
    LOOP_VERIFY(bob.received.join().contains(wire::toWindows1251(server::keptNotice(QStringLiteral("alice")))));
    const QByteArray kept = "#Palice;bob " + QTime::currentTime().toString(QStringLiteral("HH:mm")).toLatin1() + ">;private";
    {
        Alice alice;
        QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
        LOOP_VERIFY(messagesIn(alice.received).contains(kept));
        QCOMPARE(alice.roomLines(), QByteArrayList{saidToday("public")});
        // The room's line came first, then the kept one.
        QVERIFY(messagesIn(alice.received).indexOf(saidToday("public")) < messagesIn(alice.received).indexOf(kept));
        QVERIFY(alice.answeredAll());
        LOOP_VERIFY(office.stores.mailboxes
                        .waiting(server::nickKey("alice"), wire::publicKeyDigest(aliceKey().certificate))
                        .value_or(QList<server::Mailboxes::Line>{1})
                        .isEmpty());
        alice.leave();
    }
    Alice again;
    QVERIFY(again.join(office.chat->tlsPort(), "alice"));
    say(bob, {"now"});
    LOOP_VERIFY(!again.roomLines().isEmpty());
    QCOMPARE(again.roomLines(), QByteArrayList{fromBob("now")});
    QVERIFY(!messagesIn(again.received).contains(kept));
}

void tst_History::nothingKeptWhenTurnedOff()
{
    QTemporaryDir state;
    server::ChatServer::Options options;
    options.history.lines = 0;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")), options);
    Peer bob("127.0.21.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    {
        Alice alice;
        QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
        alice.leave();
    }
    say(bob, {"missed"});
    Alice alice;
    QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
    say(bob, {"live"});
    LOOP_VERIFY(!alice.roomLines().isEmpty());
    QCOMPARE(alice.roomLines(), QByteArrayList{fromBob("live")});
    QCOMPARE(office.stores.history.summary()->lines, 0);
}

void tst_History::namedWhileTheStoreLoads()
{
    // The part alone, on the stores' own thread: a client named before the
    // store has answered gets what it missed once it has, and not the line
    // it was handed live meanwhile.
    QTemporaryDir state;
    LocalStores stores(state.filePath(QStringLiteral("nicks.sqlite")));
    QVERIFY2(stores.opened, qPrintable(stores.problem));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(stores.history.write({{1, "bob", "#Mbob>;one", now}, {2, "bob", "#Mbob>;two", now}, {3, "bob", "#Mbob>;three", now}},
                                 {{"key", 1}}, {1000, 0}));
    server::Questions questions;
    QByteArrayList posted;
    server::RoomHistory history({}, [&](server::Writers::Link, const QByteArray &m) { posted.append(m); }, questions);
    server::StoreThread thread(QStringLiteral("stores"));
    history.setStore(&stores.history, &thread);
    history.arrived(7, "key", false);
    history.said("bob", "#Mbob>;live");
    QTRY_VERIFY(!posted.isEmpty());
    const QString at = QTime::currentTime().toString(QStringLiteral("HH:mm"));
    QCOMPARE(posted, (QByteArrayList{"#Mbob " + at.toLatin1() + ">;two", "#Mbob " + at.toLatin1() + ">;three", "#N"}));
    QCOMPARE(history.newest(), 4);
    // Its answer stands for the live line too.
    QCOMPARE(questions.answered(7), server::Questions::Asker::History);
    history.answered(7);
    history.finish();
    QTRY_COMPARE(stores.history.load({1000, 0})->given.value("key"), 4);
}

void tst_History::administered()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        LocalStores stores(file);
        QVERIFY2(stores.opened, qPrintable(stores.problem));
        QVERIFY(stores.history.write({{1, "bob", "#Mbob>;a", now - 2000}, {2, "bob", "#Mbob>;b", now}}, {{"key", 1}},
                                     {1000, 0}));
    }
    const auto run = [&](const QStringList &arguments, QByteArray *out) {
        return administer(state.path(), arguments, out);
    };
    QByteArray said;
    QCOMPARE(run({"--list-history"}, &said), 0);
    QCOMPARE(said, "2\t" + QDateTime::fromMSecsSinceEpoch(now - 2000).toString(Qt::ISODate).toLatin1() + '\t'
                       + QDateTime::fromMSecsSinceEpoch(now).toString(Qt::ISODate).toLatin1() + '\n');
    QCOMPARE(run({"--clear-history"}, &said), 0);
    QVERIFY2(said.contains("2 lines of the room thrown away"), said.constData());
    QCOMPARE(run({"--list-history"}, &said), 0);
    QCOMPARE(said, QByteArray("0\n"));
    // Numbers go on after a clear: no key's mark points past a new line.
    LocalStores stores(file);
    QVERIFY(stores.opened);
    QCOMPARE(stores.history.load({1000, 0})->lastNumber, 2);
    QCOMPARE(stores.history.load({1000, 0})->given.value("key"), 1);
}

// On the server's own loop, as the program runs: the clients too.
int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_History test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_history.moc"
