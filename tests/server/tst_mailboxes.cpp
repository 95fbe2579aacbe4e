// Private lines kept for an owner who is away, against the real server on
// its own loop, with a real SQLite file.

#include "server/chatserver.h"
#include "server/loop/epolldispatcher.h"
#include "server/rules/keptlines.h"
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"
#include "wire/codec.h"

#include "../support/localstores.h"
#include "../support/rawpeers.h"
#include "../support/storedserver.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>

namespace {

// One server over one state file, made again as a restart would.
struct Office : StoredServer
{
    using StoredServer::StoredServer;
    int kept() { return int(stores.mailboxes.waiting(server::nickKey("alice"), wire::publicKeyDigest(aliceKey().certificate))
                                .value_or(QList<server::Mailboxes::Line>{})
                                .size()); }
};

// Alice with her key, answering every "#N" after the first as a client does,
// unless told not to.
struct Alice : TlsPeer
{
    explicit Alice(bool answers = true)
        : TlsPeer("127.0.20.1", &aliceKey())
    {
        if (answers)
            answerEveryQuestion(*this, "alice");
    }
    QByteArrayList messages() const { return messagesIn(received); }
    QByteArrayList privateLines() const
    {
        QByteArrayList lines;
        for (const QByteArray &m : messages())
            if (m.startsWith("#Palice;"))
                lines.append(m);
        return lines;
    }
};

QByteArray toAlice(const QByteArray &text)
{
    return "#Palice;bob 09:00>;" + text;
}

// As the owner sees a line kept today.
QByteArray keptToday(const QByteArray &text)
{
    return "#Palice;bob " + QTime::currentTime().toString(QStringLiteral("HH:mm")).toLatin1() + ">;" + text;
}

// Counted in all it read: two paced lines may come in one read.
qsizetype times(const Peer &peer, const QString &text)
{
    return peer.received.join().count(server::serverLine(text));
}

bool saw(const Peer &peer, const QString &text)
{
    return times(peer, text) > 0;
}

} // namespace

class tst_Mailboxes : public QObject
{
    Q_OBJECT
private slots:
    void keptUntilItsOwnerComes();
    void nothingLostWhenTheOwnerGoesOrTheServerRestarts();
    void limitsAreTold();
    void aSendersShareIsToldAndOthersStillKept();
    void theStoreKeepsEachOwnersLinesApart();
    void bytesAreLimitedBeforeTheDisk_data();
    void bytesAreLimitedBeforeTheDisk();
    void administered();
};

void tst_Mailboxes::keptUntilItsOwnerComes()
{
    QTemporaryDir state;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")));
    {
        Alice first;
        QVERIFY(first.join(office.chat->tlsPort(), "alice")); // binds alice to her key
    }
    Peer bob("127.0.20.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    LOOP_COMPARE(office.chat->clientCount(), 1);
    bob.say(toAlice("first"));
    LOOP_VERIFY(times(bob, server::keptNotice(QStringLiteral("alice"))) == 1);
    bob.say(toAlice("second; with a semicolon"));
    LOOP_VERIFY(times(bob, server::keptNotice(QStringLiteral("alice"))) == 2);
    // A nick no key holds keeps the old refusal: whoever took it would read.
    bob.say("#Pnobody;bob 09:00>;hello");
    LOOP_VERIFY(saw(bob, server::notInChat(QStringLiteral("nobody"))));
    QCOMPARE(office.kept(), 2);

    Alice alice;
    QVERIFY(alice.join(office.chat->tlsPort(), "alice"));
    bob.say(toAlice("live, after"));
    LOOP_COMPARE(alice.privateLines().size(), 3);
    QCOMPARE(alice.privateLines(),
             (QByteArrayList{keptToday("first"), keptToday("second; with a semicolon"), toAlice("live, after")}));
    LOOP_VERIFY(saw(bob, server::deliveredNotice(QStringLiteral("alice"), 2)));
    LOOP_COMPARE(office.kept(), 0);
    QCOMPARE(times(bob, server::deliveredNotice(QStringLiteral("alice"), 2)), 1);

    // Delivered once: the next connection gets nothing of it.
    alice.socket.disconnectFromHost();
    QVERIFY(alice.closed());
    Alice again;
    QVERIFY(again.join(office.chat->tlsPort(), "alice"));
    // Anything kept would come before a live line.
    bob.say(toAlice("now"));
    LOOP_VERIFY(!again.privateLines().isEmpty());
    QCOMPARE(again.privateLines(), QByteArrayList{toAlice("now")});
}

void tst_Mailboxes::nothingLostWhenTheOwnerGoesOrTheServerRestarts()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    auto office = std::make_unique<Office>(file);
    {
        Alice first;
        QVERIFY(first.join(office->chat->tlsPort(), "alice"));
    }
    {
        Peer bob("127.0.20.2");
        QVERIFY(bob.join(office->chat->port(), "bob"));
        LOOP_COMPARE(office->chat->clientCount(), 1);
        // Each after the last was kept: the plain wire tells lines apart
        // only by the pause between them, which a loaded machine may not
        // keep for a writer that does not wait.
        for (int i = 1; i <= 20; ++i) {
            bob.say(toAlice("line " + QByteArray::number(i)));
            LOOP_VERIFY(times(bob, server::keptNotice(QStringLiteral("alice"))) == i);
        }
    }
    // Restarted: still there.
    office = std::make_unique<Office>(file);
    QCOMPARE(office->kept(), 20);
    QByteArrayList expected;
    for (int i = 1; i <= 20; ++i)
        expected.append(keptToday("line " + QByteArray::number(i)));
    // Read, but gone before it said so: nothing counts as delivered.
    {
        Alice silent(false);
        QVERIFY(silent.join(office->chat->tlsPort(), "alice"));
        LOOP_COMPARE(silent.privateLines().size(), 20);
        QCOMPARE(silent.privateLines(), expected);
    }
    LOOP_COMPARE(office->chat->clientCount(), 0);
    QCOMPARE(office->kept(), 20);
    // Answered the first batch only: the rest comes again, and only it.
    {
        Alice partly(false);
        bool answered = false;
        QObject::connect(&partly.socket, &QIODevice::readyRead, &partly.socket, [&] {
            // Both questions may come in one read: it answers the first alone.
            if (partly.messages().count("#N") >= 2 && !std::exchange(answered, true))
                partly.socket.write("#Nalice");
        });
        QVERIFY(partly.join(office->chat->tlsPort(), "alice"));
        LOOP_COMPARE(partly.privateLines().size(), 20);
        // Its answer is on the wire before it goes.
        LOOP_VERIFY(partly.socket.bytesToWrite() == 0 && partly.socket.encryptedBytesToWrite() == 0);
    }
    // What it answered for goes from the store once it is gone, if not before.
    LOOP_COMPARE(office->kept(), 4);
    Alice alice;
    QVERIFY(alice.join(office->chat->tlsPort(), "alice"));
    LOOP_COMPARE(alice.privateLines().size(), 4);
    QCOMPARE(alice.privateLines(), expected.mid(16));
    LOOP_COMPARE(office->kept(), 0);
}

void tst_Mailboxes::limitsAreTold()
{
    QTemporaryDir state;
    server::ChatServer::Options options;
    options.mailboxLines = 3;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")), options);
    {
        Alice first;
        QVERIFY(first.join(office.chat->tlsPort(), "alice"));
    }
    Peer bob("127.0.20.2");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    LOOP_COMPARE(office.chat->clientCount(), 1);
    // Each after the last was answered, as above.
    const auto answered = [&] {
        return times(bob, server::keptNotice(QStringLiteral("alice")))
               + times(bob, server::mailboxFullNotice(QStringLiteral("alice"), 3));
    };
    for (int i = 1; i <= 4; ++i) {
        bob.say(toAlice("line"));
        LOOP_VERIFY(answered() == i);
    }
    QVERIFY(saw(bob, server::mailboxFullNotice(QStringLiteral("alice"), 3)));
    QCOMPARE(times(bob, server::keptNotice(QStringLiteral("alice"))), 3);
    QCOMPARE(office.kept(), 3);
    // A line over the size of any line is not kept either.
    bob.say(toAlice(QByteArray(70 * 1024, 'x')));
    LOOP_VERIFY(saw(bob, QStringLiteral("Сообщение длиннее 64 КБ не доставлено")));
    // A flood to the owner away is held as a flood to one online is.
    Peer carol("127.0.20.3");
    QVERIFY(carol.join(office.chat->port(), "carol"));
    for (int i = 0; i < 80; ++i) {
        carol.socket.write("#Palice;carol 09:00>;flood " + QByteArray::number(i));
        carol.socket.flush();
        runFor(3);
    }
    LOOP_VERIFY(std::any_of(carol.received.cbegin(), carol.received.cend(), [](const QByteArray &m) {
        return m.startsWith(server::serverLine({})) && !m.contains(wire::toWindows1251(QStringLiteral("сохранено")));
    }));
    QCOMPARE(office.kept(), 3);
}

void tst_Mailboxes::aSendersShareIsToldAndOthersStillKept()
{
    // One sender, from one address however many connections it makes,
    // fills its share for everyone away: told so; an honest sender's line
    // to the same owner is still kept.
    QTemporaryDir state;
    server::ChatServer::Options options;
    options.mailboxSenderBytes = 8 * 1024;
    options.mailboxOwnerBytes = 64 * 1024;
    Office office(state.filePath(QStringLiteral("nicks.sqlite")), options);
    {
        Alice first;
        QVERIFY(first.join(office.chat->tlsPort(), "alice"));
    }
    Peer mallory("127.0.21.2");
    QVERIFY(mallory.join(office.chat->port(), "mallory"));
    LOOP_COMPARE(office.chat->clientCount(), 1);
    for (int i = 0; i < 3; ++i) {
        const qsizetype before = mallory.received.size();
        mallory.say(toAlice(QByteArray(3000, 'm')));
        LOOP_VERIFY(mallory.received.size() > before);
    }
    LOOP_VERIFY(saw(mallory, server::senderShareFullNotice(QStringLiteral("alice"), 8 * 1024)));
    QCOMPARE(office.kept(), 2);
    Peer bob("127.0.21.3");
    QVERIFY(bob.join(office.chat->port(), "bob"));
    bob.say(toAlice("honest"));
    LOOP_VERIFY(saw(bob, server::keptNotice(QStringLiteral("alice"))));
    QCOMPARE(office.kept(), 3);
}

void tst_Mailboxes::bytesAreLimitedBeforeTheDisk_data()
{
    // Lines of 1 MiB, each "owner/sender"; the limits are 1.5 MiB for one
    // owner, 2.5 MiB from one sender and 8 MiB for the folder, of which
    // the lines take half, the file's own pages and log the rest.
    // Kept one at a time, or in one write, as a burst is: the same.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("outcomes"); // k kept, o owner full, s sender full, t store full
    QTest::addColumn<bool>("together");
    for (const bool together : {false, true}) {
        const char *how = together ? " (in one write)" : "";
        QTest::addRow("one owner's bytes%s", how)
            << QStringList{"alice/mallory", "alice/bob", "carol/bob"} << "kok" << together;
        QTest::addRow("one sender's bytes, over many owners%s", how)
            << QStringList{"o1/mallory", "o2/mallory", "o3/mallory", "o3/bob"} << "kksk" << together;
        QTest::addRow("in all, over many senders and owners%s", how)
            << QStringList{"o1/s1", "o2/s2", "o3/s3", "o4/s4", "o5/s5"} << "kkkkt" << together;
    }
}

void tst_Mailboxes::bytesAreLimitedBeforeTheDisk()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, outcomes);
    QFETCH(bool, together);
    QTemporaryDir state;
    LocalStores stores(state.filePath(QStringLiteral("nicks.sqlite")));
    QVERIFY2(stores.opened, qPrintable(stores.problem));
    server::SqliteNickBindings &bindings = stores.bindings;
    server::SqliteMailboxes &mailboxes = stores.mailboxes;
    QString problem;
    server::Mailboxes::Limits limits(200);
    constexpr qint64 mib = 1024 * 1024;
    limits.mostOwnerBytes = mib + mib / 2;
    limits.mostSenderBytes = 2 * mib + mib / 2;
    limits.mostTotalBytes = 8 * mib;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<server::Mailboxes::Keeping> keeping;
    for (const QString &entry : lines) {
        const QByteArray owner = entry.section(QLatin1Char('/'), 0, 0).toLatin1();
        const QByteArray from = entry.section(QLatin1Char('/'), 1).toLatin1();
        keeping.append({server::nickKey(owner), owner, QByteArray(32, 'k'), {0, from, QByteArray(mib, 'x'), now, "key " + from}});
    }
    QList<server::Mailboxes::Kept> kept;
    if (together)
        kept = mailboxes.keepAll(keeping, limits);
    else
        for (const server::Mailboxes::Keeping &one : std::as_const(keeping))
            kept.append(mailboxes.keep(one.owner, one.ownerNick, one.ownerKey, one.line, limits));
    QString got;
    for (const server::Mailboxes::Kept outcome : std::as_const(kept)) {
        using Kept = server::Mailboxes::Kept;
        got += outcome == Kept::Kept ? 'k' : outcome == Kept::OwnerFull ? 'o' : outcome == Kept::SenderFull ? 's'
               : outcome == Kept::StoreFull ? 't' : '?';
    }
    QCOMPARE(got, outcomes);
    // What leaves the store makes room again, after a restart too.
    const QString first = server::nickKey(lines.first().section(QLatin1Char('/'), 0, 0).toLatin1());
    QVERIFY(mailboxes.removeUpTo(first, QByteArray(32, 'k'), std::numeric_limits<qint64>::max()));
    server::SqliteMailboxes again(bindings);
    QVERIFY(again.prepare(&problem));
    QCOMPARE(again.keep(server::nickKey("late"), "late", QByteArray(32, 'k'), {0, "eve", QByteArray(mib, 'x'), now, "key eve"},
                        limits),
             server::Mailboxes::Kept::Kept);
}

void tst_Mailboxes::theStoreKeepsEachOwnersLinesApart()
{
    QTemporaryDir state;
    LocalStores stores(state.filePath(QStringLiteral("nicks.sqlite")));
    QVERIFY2(stores.opened, qPrintable(stores.problem));
    server::SqliteNickBindings &bindings = stores.bindings;
    server::SqliteMailboxes &mailboxes = stores.mailboxes;
    const QByteArray keyA(32, 'a');
    const QByteArray keyB(32, 'b');
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 old = now - 31LL * 24 * 3600 * 1000;
    const QString alice = server::nickKey("alice");
    using Kept = server::Mailboxes::Kept;
    QCOMPARE(mailboxes.keep(alice, "alice", keyA, {0, "bob", toAlice("old"), old}, 10), Kept::Kept);
    QCOMPARE(mailboxes.keep(alice, "alice", keyA, {0, "bob", toAlice("new"), now}, 10), Kept::Kept);
    // The same nick, another key's: never shown to the first.
    QCOMPARE(mailboxes.keep(alice, "alice", keyB, {0, "bob", toAlice("for B"), now}, 10), Kept::Kept);
    QCOMPARE(mailboxes.waiting(alice, keyA)->size(), 2);
    QCOMPARE(mailboxes.waiting(alice, keyB)->first().line, toAlice("for B"));
    const auto expired = mailboxes.expire(now - 30LL * 24 * 3600 * 1000);
    QCOMPARE(expired.size(), 1);
    QCOMPARE(expired.first().second.line, toAlice("old"));
    QCOMPARE(mailboxes.waiting(alice, keyA)->size(), 1);
    QCOMPARE(mailboxes.all().size(), 2);
    QCOMPARE(mailboxes.clear(alice), 2);
    QVERIFY(mailboxes.all().isEmpty());

    // The date shows when the line was kept on another day.
    const QDateTime when(QDate(2026, 12, 17), QTime(9, 5));
    QCOMPARE(server::asDelivered(toAlice("x"), "bob", when, when.addSecs(3600)), "#Palice;bob 09:05>;x");
    QCOMPARE(server::asDelivered(toAlice("x"), "bob", when, when.addDays(1)), "#Palice;bob 17.12.2026 09:05>;x");

    // Released, then bound to a new key: what waited for the last owner goes.
    QCOMPARE(bindings.claim(alice, {"alice", keyA, now, now}), server::NickBindings::Claim::Bound);
    QCOMPARE(mailboxes.keep(alice, "alice", keyA, {0, "bob", toAlice("for A"), now}, 10), Kept::Kept);
    QVERIFY(bindings.release(alice));
    server::ChatServer chat;
    chat.setNickBindings(&bindings, true, &mailboxes);
    QVERIFY(chat.setTlsIdentity(serverKey().key, serverKey().certificate) && chat.listenTls(QHostAddress::LocalHost, 0));
    TlsPeer newOwner("127.0.20.5", &aliceKey());
    QVERIFY(newOwner.join(chat.tlsPort(), "alice"));
    QVERIFY(mailboxes.all().isEmpty());
}

void tst_Mailboxes::administered()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    const QByteArray keyA(32, 'a');
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        LocalStores stores(file);
        QVERIFY2(stores.opened, qPrintable(stores.problem));
        server::SqliteNickBindings &bindings = stores.bindings;
        server::SqliteMailboxes &mailboxes = stores.mailboxes;
        for (const QByteArray nick : {"alice", "bob"}) {
            QCOMPARE(bindings.claim(server::nickKey(nick), {nick, keyA, now, now}), server::NickBindings::Claim::Bound);
            for (int i = 0; i < 3; ++i)
                QCOMPARE(mailboxes.keep(server::nickKey(nick), nick, keyA, {0, "carol", "#P" + nick + ";c>;x", now - i}, 10),
                         server::Mailboxes::Kept::Kept);
        }
    }
    const auto run = [&](const QStringList &arguments, QByteArray *out) {
        return administer(state.path(), arguments, out);
    };
    QByteArray said;
    QCOMPARE(run({"--list-mailboxes"}, &said), 0);
    const QByteArray oldest = QDateTime::fromMSecsSinceEpoch(now - 2).toString(Qt::ISODate).toLatin1();
    QCOMPARE(said, "alice\t3\t" + oldest + "\nbob\t3\t" + oldest + "\n");
    QCOMPARE(run({"--clear-mailbox", "ALICE"}, &said), 0);
    QVERIFY2(said.contains("3 lines kept for ALICE thrown away"), said.constData());
    QCOMPARE(run({"--release-nick", "bob"}, &said), 0);
    QVERIFY2(said.contains("the 3 lines kept for it are thrown away"), said.constData());
    QCOMPARE(run({"--list-mailboxes"}, &said), 0);
    QCOMPARE(said, QByteArray());
}

// On the server's own loop, as the program runs: the clients too.
int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_Mailboxes test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailboxes.moc"
