// What the servers of one chat tell each other, and what they believe of it.

#include "server/cluster/chatkey.h"
#include "server/cluster/clusterwire.h"
#include "server/cluster/membership.h"
#include "server/cluster/otherservers.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

#include <algorithm>
#include <vector>

using namespace server::cluster;

// Goes from the parts to the whole. Sealing an Envelope, judging its number and time with
// Freshness, and encoding the message it carries are first tested alone. Inbound is then tested
// with all of them together, on sealed bytes as they would come in. The last tests cover what
// follows once a list is believed: who keeps a nick held on two servers, and how OtherServers
// keeps and forgets lists. Times are passed in as plain milliseconds, so nothing here waits on a
// clock.
class tst_ClusterWire : public QObject
{
    Q_OBJECT
private slots:
    void sealedOpensOnlyAsSealed_data();
    void sealedOpensOnlyAsSealed();
    void eachNumberIsFreshOnce_data();
    void eachNumberIsFreshOnce();
    void messagesSeenBeforeAreNotFresh();
    void otherServersAreBelievedOnlyForGoodNicks();
    void clusterMessagesRoundTrip();
    void clusterMessagesRefuseOthers_data();
    void clusterMessagesRefuseOthers();
    void inboundBelievesOnlyWhatItsSenderSays_data();
    void inboundBelievesOnlyWhatItsSenderSays();
    void nickConflictHasOneWinner_data();
    void nickConflictHasOneWinner();
    void otherServersUsers();
};

// Each row but the first changes one thing about a good message, so a failure points at one check.
// The subject is bound into the seal: bytes sealed for office.lines do not open on office.users,
// even with the right key.
void tst_ClusterWire::sealedOpensOnlyAsSealed_data()
{
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<int>("flipped"); // a byte changed, -1 for none
    QTest::addColumn<int>("cut");     // bytes taken off the end
    QTest::addColumn<bool>("otherKey");
    QTest::addColumn<bool>("opens");
    QTest::newRow("as sealed") << QByteArray("office.lines") << -1 << 0 << false << true;
    QTest::newRow("on another subject") << QByteArray("office.users") << -1 << 0 << false << false;
    QTest::newRow("a byte of the text changed") << QByteArray("office.lines") << 20 << 0 << false << false;
    QTest::newRow("its nonce changed") << QByteArray("office.lines") << 5 << 0 << false << false;
    QTest::newRow("its tag cut") << QByteArray("office.lines") << -1 << 1 << false << false;
    QTest::newRow("with another key") << QByteArray("office.lines") << -1 << 0 << true << false;
}

// Every row is tried twice, sealed by the key that holds both secrets and by the old one alone,
// and both must give the same answer. Opening is done with the two-secret key, or with the
// stranger's where the row asks for another.
void tst_ClusterWire::sealedOpensOnlyAsSealed()
{
    QFETCH(QByteArray, subject);
    QFETCH(int, flipped);
    QFETCH(int, cut);
    QFETCH(bool, otherKey);
    QFETCH(bool, opens);
    // The old key opens too while a new one is rolled out.
    const auto key = server::cluster::ChatKey::fromSecrets({QByteArray(32, 'n'), QByteArray(32, 'o')});
    const auto old = server::cluster::ChatKey::fromSecrets({QByteArray(32, 'o')});
    const auto stranger = server::cluster::ChatKey::fromSecrets({QByteArray(32, 's')});
    // The sender's id, its running number, the time of sending in ms, and the message itself.
    const server::cluster::Envelope envelope{"server-a", 7, 1000, "#Malice 10:00>;hello"};
    for (const auto *sealer : {&key, &old}) {
        QByteArray sealed = server::cluster::seal(*sealer, "office.lines", envelope);
        // The sender's id is sealed along with the text, so the bytes show neither who wrote nor
        // what.
        QVERIFY(!sealed.contains("hello") && !sealed.contains("server-a"));
        // XOR with 1 turns a single bit, the smallest change there is. A row's index has to lie
        // within the sealed bytes.
        if (flipped >= 0)
            sealed[flipped] = char(sealed[flipped] ^ 1);
        sealed.chop(cut);
        const std::optional<server::cluster::Envelope> opened =
            server::cluster::open(otherKey ? stranger : key, subject, sealed);
        QCOMPARE(opened.has_value(), opens);
        if (opens)
            QCOMPARE(*opened, envelope);
    }
    // One name comes out for each secret, in the order of the secrets. The second name under the
    // two-secret key equals the old key's only one, so servers on either key have a name in common
    // for the same user.
    QCOMPARE(key.names("alice"), QList<QByteArray>() << key.names("alice").first() << old.names("alice").first());
    QVERIFY(key.names("alice").first() != key.names("bob").first());
}

// The rows pin down a window of 64 numbers below the highest one seen. After 1 and 65, number 1 is
// exactly 64 back and known as repeated, while 2 is fresh once. After 1 and 100, number 2 is 98
// back, too far to tell, and is refused; 36, exactly 64 back and never seen, is still taken.
void tst_ClusterWire::eachNumberIsFreshOnce_data()
{
    // The numbers one server sent, as they came; F fresh, R repeated.
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QString>("verdicts");
    QTest::newRow("in order, then the first ones again") << QList<int>{1, 2, 3, 1, 2} << "FFFRR";
    QTest::newRow("overtaken on the way") << QList<int>{1, 3, 2, 2, 3} << "FFFRR";
    QTest::newRow("a jump, then what it passed") << QList<int>{1, 5, 2, 3, 4, 2, 5} << "FFFFFRR";
    QTest::newRow("64 back is still known") << QList<int>{1, 65, 2, 1, 2} << "FFFRR";
    // The jump is as long as the window, so 3, the highest until then, has to stay marked at its
    // far edge: it is refused again, while 4, which never came, is fresh.
    QTest::newRow("a jump of 64 keeps the old highest") << QList<int>{3, 67, 3, 4} << "FFRF";
    QTest::newRow("further back than 64 is not believed") << QList<int>{1, 100, 2, 36} << "FFRF";
}

void tst_ClusterWire::eachNumberIsFreshOnce()
{
    QFETCH(QList<int>, numbers);
    QFETCH(QString, verdicts);
    using Verdict = server::cluster::Freshness::Verdict;
    const qint64 now = 1'000'000;
    // Listening began five seconds before the messages were sent, and they are judged at the
    // moment of sending, so the numbers alone decide.
    server::cluster::Freshness freshness(now - 5000);
    QString got;
    // R stands for any verdict but Fresh, so these rows do not tell Repeated from Stale.
    for (const int number : std::as_const(numbers))
        got += freshness.judge("a", quint64(number), now, now) == Verdict::Fresh ? QLatin1Char('F') : QLatin1Char('R');
    QCOMPARE(got, verdicts);
}

// The same window with the exact verdicts, then the limits of time. The arguments of judge are the
// sender's id, the message's number, when it was sent and the present moment.
void tst_ClusterWire::messagesSeenBeforeAreNotFresh()
{
    using Verdict = server::cluster::Freshness::Verdict;
    const qint64 start = 1'000'000;
    server::cluster::Freshness freshness(start);
    const qint64 now = start + 5000;
    QCOMPARE(freshness.judge("a", 1, now, now), Verdict::Fresh);
    QCOMPARE(freshness.judge("a", 3, now, now), Verdict::Fresh);
    // One overtaken on the way still counts, once.
    QCOMPARE(freshness.judge("a", 2, now, now), Verdict::Fresh);
    QCOMPARE(freshness.judge("a", 2, now, now), Verdict::Repeated);
    QCOMPARE(freshness.judge("a", 3, now, now), Verdict::Repeated);
    QCOMPARE(freshness.judge("a", 100, now, now), Verdict::Fresh);
    QCOMPARE(freshness.judge("a", 3, now, now), Verdict::Repeated);
    QCOMPARE(freshness.judge("a", 36, now, now), Verdict::Fresh);
    // Another server numbers its own.
    QCOMPARE(freshness.judge("b", 2, now, now), Verdict::Fresh);
    // Sent before this server listened, long ago, or far ahead.
    QCOMPARE(freshness.judge("c", 1, start - 5000, now), Verdict::Stale);
    // 101 and 102 are above the highest number from a, so only time can refuse them: the first is
    // 31 s old when judged, the second is dated 60 s ahead.
    QCOMPARE(freshness.judge("a", 101, now, now + 31000), Verdict::Stale);
    QCOMPARE(freshness.judge("a", 102, now + 60000, now), Verdict::Stale);
    // Forgotten once silent for long: what it sent then is old by now.
    const qint64 later = now + 100000;
    // b did send number 2 before, yet the verdict is Stale and not Repeated: at 100 s old, its
    // time alone refuses it. That is why b's numbers can be dropped without letting an old message
    // in again.
    QCOMPARE(freshness.judge("b", 2, now, later), Verdict::Stale);
    QCOMPARE(freshness.judge("b", 3, later, later), Verdict::Fresh);
}

// Bad entries are dropped one by one and counted, and the rest of the list stands. Refused are the
// 100000-byte nick, the two with a semicolon, which ends a nick in the list sent to clients, the
// empty one, ANN as a second ann in other letters, and carl, good in himself but beyond the limit
// of 2.
void tst_ClusterWire::otherServersAreBelievedOnlyForGoodNicks()
{
    using server::cluster::User;
    const QList<User> told{User{"ann", "a", 1},        User{QByteArray(100000, 'x'), "a", 1}, User{"x;#Ueve;", "a", 1},
                           User{"", "a", 1},           User{"ev;il", "a", 1},                 User{"ANN", "a", 1},
                           User{"bob", "a", 1},        User{"carl", "a", 1}};
    int refused = 0;
    const QList<User> kept = server::cluster::believableUsers(told, 64, 2, &refused);
    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept[0].nick, QByteArray("ann"));
    QCOMPARE(kept[1].nick, QByteArray("bob"));
    QCOMPARE(refused, 6);
}

void tst_ClusterWire::clusterMessagesRoundTrip()
{
    // Nicks are raw bytes: C0 ED FF is not valid UTF-8 and has to come back unchanged.
    const Presence presence{"s1", {User{"alice", "10.0.0.5", 17}, User{"\xC0\xED\xFF", "::1", 18}}, true};
    QCOMPARE(decodePresence(encode(presence)), presence);
    // A key for one user, none for the other; without keys the bytes are
    // those a server of the release before reads.
    const Presence keyed{"s1", {User{"alice", "10.0.0.5", 17, QByteArray(32, 'k')}, User{"bob", "::1", 18}}, false};
    QCOMPARE(decodePresence(encode(keyed)), keyed);
    QVERIFY(encode(keyed).size() > encode(Presence{"s1", {User{"alice", "10.0.0.5", 17}, User{"bob", "::1", 18}}, false}).size());
    // The length is given because the text holds a NUL. It is 18 bytes up to the last c, and the
    // 19th is the literal's own closing NUL, so one NUL inside and one at the end both have to
    // survive.
    const Line line{"s2", "bob", QByteArray("#Mbob 10:00>;a\0b;c", 19)};
    QCOMPARE(decodeLine(encode(line)), line);
    // The 42 ties a private line to its receipt, which carries the same number. The line to the
    // room above goes without one.
    const Line privateLine{"s2", "bob", "#Palice;bob 10:00>;psst", 42};
    QCOMPARE(decodeLine(encode(privateLine)), privateLine);
    const Receipt receipt{"s3", 42, true};
    QCOMPARE(decodeReceipt(encode(receipt)), receipt);
    // Unasked, a line for one user; never without whom it is for.
    const Receipt notice{"s3", 0, true, "delivered", "bob"};
    QCOMPARE(decodeReceipt(encode(notice)), notice);
    QVERIFY(!decodeReceipt(encode(Receipt{"s3", 0, true, "delivered", ""})));
    // A message of one kind is never read as another.
    QVERIFY(!decodeLine(encode(presence)));
    QVERIFY(!decodePresence(encode(line)));
    QVERIFY(!decodeReceipt(encode(privateLine)));
    QVERIFY(!decodeLine(encode(receipt)));
}

// Every row has to be refused by the presence, line and receipt decoders alike. Several are a good
// presence cut or altered by a few bytes, so that nearly right input is covered as well as plain
// nonsense.
void tst_ClusterWire::clusterMessagesRefuseOthers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray whole = encode(Presence{"s1", {User{"alice", "10.0.0.5", 17}}, false});
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut short") << whole.chopped(3);
    QTest::newRow("trailing bytes") << whole + "x";
    QTest::newRow("plain text") << QByteArray("#Malice 10:00>;hello");
    QTest::newRow("no server id") << encode(Presence{"", {}, false});
    QByteArray huge = whole;
    // Turns the count of one user, written as four bytes with the highest first, into 2147483647.
    // The decoder has to notice that the message cannot hold so many, not set out to read them.
    huge.replace(huge.indexOf(QByteArray::fromHex("00000001")), 4, QByteArray::fromHex("7fffffff"));
    QTest::newRow("a list longer than the message") << huge;
    const QByteArray keyed = encode(Presence{"s1", {User{"alice", "10.0.0.5", 17, QByteArray(32, 'k')}}, false});
    // One byte less leaves 31 of the key's 32. That must pass neither as a key nor as a user
    // without one.
    QTest::newRow("a key cut short") << keyed.chopped(1);
    QTest::newRow("a key of the wrong size") << encode(Presence{"s1", {User{"alice", "10.0.0.5", 17, "short"}}, false});
}

void tst_ClusterWire::clusterMessagesRefuseOthers()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!decodePresence(bytes));
    QVERIFY(!decodeLine(bytes));
    QVERIFY(!decodeReceipt(bytes));
}

// Lines to the room go on office.lines, user lists on office.users, and what is meant for one
// server on office.to. followed by its id. The first four rows keep to that, and each of the
// others breaks one rule. Only the wrong key is reported as dropped; the other refusals read as
// nothing.
void tst_ClusterWire::inboundBelievesOnlyWhatItsSenderSays_data()
{
    // Sealed with the chat key by "s2" unless said otherwise; what it reads
    // as: a presence, line or receipt, nothing, or dropped for the log.
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<QByteArray>("sealer");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("otherKey");
    QTest::addColumn<QString>("reads");
    const QByteArray line = encode(Line{"s2", "bob", "#Mbob>;hi"});
    const QByteArray receipt = encode(Receipt{"s2", 4, true});
    QTest::newRow("a line") << QByteArray("office.lines") << QByteArray("s2") << line << false << "line";
    QTest::newRow("a private line to this server") << QByteArray("office.to.s1") << QByteArray("s2") << line << false
                                                    << "line";
    QTest::newRow("a presence") << QByteArray("office.users") << QByteArray("s2")
                                << encode(Presence{"s2", {User{"bob", "10.0.0.6", 5}}, false}) << false << "presence";
    QTest::newRow("a receipt to this server") << QByteArray("office.to.s1") << QByteArray("s2") << receipt << false
                                              << "receipt";
    QTest::newRow("a receipt on the room's subject") << QByteArray("office.lines") << QByteArray("s2") << receipt
                                                     << false << "nothing";
    QTest::newRow("a line on the presence subject") << QByteArray("office.users") << QByteArray("s2") << line << false
                                                    << "nothing";
    // The seal is good, since s3 has the chat key too. What gives the line away is that the
    // envelope names s3 and the line inside names s2.
    QTest::newRow("a line in another server's name") << QByteArray("office.lines") << QByteArray("s3") << line << false
                                                     << "nothing";
    QTest::newRow("this server's own") << QByteArray("office.lines") << QByteArray("s1")
                                       << encode(Line{"s1", "alice", "#Malice>;hi"}) << false << "nothing";
    QTest::newRow("without the chat key") << QByteArray("office.lines") << QByteArray("s2") << line << true
                                          << "not sealed with the chat key";
    QTest::newRow("not a message") << QByteArray("office.lines") << QByteArray("s2") << QByteArray("#Mbob>;hi")
                                   << false << "nothing";
}

// The same sealed bytes are read up to three times: by a server that was listening when they were
// sent, by that server again 10 ms later, and by one that began to listen a minute afterwards.
void tst_ClusterWire::inboundBelievesOnlyWhatItsSenderSays()
{
    QFETCH(QByteArray, subject);
    QFETCH(QByteArray, sealer);
    QFETCH(QByteArray, message);
    QFETCH(bool, otherKey);
    QFETCH(QString, reads);
    const auto key = ChatKey::fromSecrets({QByteArray(32, 'k')});
    const auto stranger = ChatKey::fromSecrets({QByteArray(32, 's')});
    const qint64 now = 1'000'000;
    Inbound inbound(key, "office", "s1", now - 5000);
    const QByteArray sealed = seal(otherKey ? stranger : key, subject, {sealer, 1, now, message});
    // Turns whichever type the variant holds into the word used in the rows. A dropped message
    // gives its own reason, and whatever is left over counts as nothing.
    const auto readAs = [](const Inbound::Message &read) {
        return std::visit(
            [](const auto &m) -> QString {
                using M = std::decay_t<decltype(m)>;
                // M is the type without the const and the reference of m; with them, none of these
                // comparisons would hold.
                if constexpr (std::is_same_v<M, Presence>)
                    return QStringLiteral("presence");
                else if constexpr (std::is_same_v<M, Line>)
                    return QStringLiteral("line");
                else if constexpr (std::is_same_v<M, Receipt>)
                    return QStringLiteral("receipt");
                else if constexpr (std::is_same_v<M, Inbound::Dropped>)
                    return QString::fromLatin1(m.kind);
                else
                    return QStringLiteral("nothing");
            },
            read);
    };
    QCOMPARE(readAs(inbound.read(subject, sealed, now)), reads);
    // The same sealed bytes again are never believed twice.
    if (reads != QLatin1String("nothing") && !otherKey)
        QCOMPARE(readAs(inbound.read(subject, sealed, now + 10)), QStringLiteral("seen before"));
    // Nor are they from before this server listened.
    Inbound later(key, "office", "s1", now + 60'000);
    // Age comes before subject and content: even rows that read as nothing above are reported as
    // too old here. Left out are the row with another key, whose time cannot be read at all, and
    // this server's own message.
    if (!otherKey && sealer != "s1")
        QCOMPARE(readAs(later.read(subject, sealed, now + 60'000)), QStringLiteral("too old or from before this server joined"));
}

// As a rule the earlier user, the one with the lower number, keeps the nick. The later one wins
// where both look like the same person: one key, or one address with no keys. So on one machine
// 200 beats 100, the old connection giving way to the new.
void tst_ClusterWire::nickConflictHasOneWinner_data()
{
    QTest::addColumn<User>("first");
    QTest::addColumn<User>("second");
    QTest::addColumn<bool>("firstKeeps");
    QTest::newRow("other machines: the earlier") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.2", 200} << true;
    QTest::newRow("other machines, later first") << User{"bob", "10.0.0.1", 300} << User{"bob", "10.0.0.2", 200} << false;
    QTest::newRow("one machine: the later, come back") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.1", 200}
                                                       << false;
    // Equal times decide nothing between two machines, so the ids do: server-a sorts before
    // server-b and keeps the nick.
    QTest::newRow("same moment: by server id") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.2", 100} << true;
    const QByteArray key(32, 'k');
    QTest::newRow("one key from two machines: the later") << User{"bob", "10.0.0.1", 100, key}
                                                          << User{"bob", "10.0.0.2", 200, key} << false;
    QTest::newRow("two keys: the earlier") << User{"bob", "10.0.0.1", 100, key}
                                           << User{"bob", "10.0.0.2", 200, QByteArray(32, 'j')} << true;
    QTest::newRow("a key and a plain client: the earlier") << User{"bob", "10.0.0.1", 100, key}
                                                           << User{"bob", "10.0.0.2", 200} << true;
}

void tst_ClusterWire::nickConflictHasOneWinner()
{
    QFETCH(User, first);
    QFETCH(User, second);
    QFETCH(bool, firstKeeps);
    // Each server decides from its own side; exactly one keeps the nick.
    QCOMPARE(keepsNick(first, "server-a", second, "server-b"), firstKeeps);
    // The sides are swapped, as the other server would ask. If both kept the nick it would be held
    // twice; if both gave way, neither user would have it.
    QCOMPARE(keepsNick(second, "server-b", first, "server-a"), !firstKeeps);
}

void tst_ClusterWire::otherServersUsers()
{
    OtherServers others;
    const User bob{"bob", "10.0.0.2", 1};
    QVERIFY(others.update(Presence{"s2", {bob, User{"ann", "10.0.0.3", 2}}, false}, 0));
    // The same list again is no change, hence false, but it is the latest sign of life from s2, at
    // 1000.
    QVERIFY(!others.update(Presence{"s2", {bob, User{"ann", "10.0.0.3", 2}}, false}, 1000));
    QVERIFY(others.update(Presence{"s1", {User{"zed", "10.0.0.4", 3}, User{"bob", "10.0.0.5", 4}}, false}, 3000));
    QByteArray server;
    QVERIFY(others.holder("ann", &server));
    QCOMPARE(server, QByteArray("s2"));
    QVERIFY(!others.holder("nobody"));

    // After the local users; servers in id order; a nick held twice once.
    QByteArray list = "#Ualice;";
    // Nicks in this set are skipped, which is how local users stay out of the part that is
    // appended.
    QSet<QString> listed{QStringLiteral("alice")};
    others.appendNicks(list, listed);
    // s1 comes before s2 by id although it was heard from later, and each server's own order is
    // kept. bob is written for s1 and skipped for s2.
    QCOMPARE(list, QByteArray("#Ualice;zed;bob;ann;"));

    // Silent for longer than the limit: gone, with how many users it had.
    const auto gone = others.forgetSilent(16500, 15000);
    // s2 was last heard at 1000 and has been silent for 15500 ms, over the limit of 15000. s1,
    // heard at 3000, has been silent for 13500 and stays.
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().first, QByteArray("s2"));
    // bob counts here too, although s1 holds the same nick.
    QCOMPARE(gone.first().second, 2);
    QVERIFY(!others.holder("ann"));
    // True because s1 was still there to drop; the second call finds nothing left.
    QVERIFY(others.clear());
    QVERIFY(!others.clear());
}

QTEST_GUILESS_MAIN(tst_ClusterWire)
#include "tst_clusterwire.moc"
