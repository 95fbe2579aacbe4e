#include "server/clusterwire.h"
#include "server/otherservers.h"
#include "server/rules.h"

#include <QTest>

class tst_ServerRules : public QObject
{
    Q_OBJECT
private slots:
    void labelCarriesSendersNick_data();
    void labelCarriesSendersNick();
    void privateRecipient_data();
    void privateRecipient();
    void nickProblems_data();
    void nickProblems();
    void clusterMessagesRoundTrip();
    void clusterMessagesRefuseOthers_data();
    void clusterMessagesRefuseOthers();
    void nickConflictHasOneWinner_data();
    void nickConflictHasOneWinner();
    void otherServersUsers();
};

void tst_ServerRules::labelCarriesSendersNick_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("relayed");
    QTest::newRow("own nick unchanged") << QByteArray("#Meve 12:00>;hi") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("foreign nick replaced") << QByteArray("#Malice 12:00>;hi") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("label without a time") << QByteArray("#Malice;hi") << QByteArray("#Meve;hi");
    QTest::newRow("empty label") << QByteArray("#M;hi") << QByteArray("#Meve;hi");
    QTest::newRow("no separator") << QByteArray("#Mhello world") << QByteArray("#Meve world");
    QTest::newRow("space in the text only") << QByteArray("#Malice;a b") << QByteArray("#Meve;a b");
    QTest::newRow("private, foreign nick") << QByteArray("#Pbob;alice 12:02>;file")
                                           << QByteArray("#Pbob;eve 12:02>;file");
    QTest::newRow("private without a label") << QByteArray("#Pbob") << QByteArray("#Pbob");
}

void tst_ServerRules::labelCarriesSendersNick()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, relayed);
    QCOMPARE(server::withSendersNick(line, "eve"), relayed);
}

void tst_ServerRules::privateRecipient_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("recipient"); // "-": none
    QTest::newRow("named") << QByteArray("#Pbob;eve>;x") << QByteArray("bob");
    QTest::newRow("empty") << QByteArray("#P;eve>;x") << QByteArray("");
    QTest::newRow("no separator") << QByteArray("#Pbob") << QByteArray("-");
    QTest::newRow("public line") << QByteArray("#Mbob;x") << QByteArray("-");
}

void tst_ServerRules::privateRecipient()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, recipient);
    const std::optional<QByteArray> found = server::privateRecipient(line);
    QCOMPARE(found.value_or("-"), recipient);
}

void tst_ServerRules::nickProblems_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("64 bytes") << QByteArray(64, 'x') << false;
    QTest::newRow("65 bytes") << QByteArray(65, 'x') << true;
    QTest::newRow("ordinary") << QByteArray("alice") << false;
}

void tst_ServerRules::nickProblems()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, refused);
    QCOMPARE(server::nickProblem(nick, 64).has_value(), refused);
}

using namespace server::cluster;

void tst_ServerRules::clusterMessagesRoundTrip()
{
    const Presence presence{"s1", {User{"alice", "10.0.0.5", 17}, User{"\xC0\xED\xFF", "::1", 18}}, true};
    QCOMPARE(decodePresence(encode(presence)), presence);
    const Line line{"s2", "bob", QByteArray("#Mbob 10:00>;a\0b;c", 19)};
    QCOMPARE(decodeLine(encode(line)), line);
    // A message of one kind is never read as the other.
    QVERIFY(!decodeLine(encode(presence)));
    QVERIFY(!decodePresence(encode(line)));
}

void tst_ServerRules::clusterMessagesRefuseOthers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray whole = encode(Presence{"s1", {User{"alice", "10.0.0.5", 17}}, false});
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut short") << whole.chopped(3);
    QTest::newRow("trailing bytes") << whole + "x";
    QTest::newRow("plain text") << QByteArray("#Malice 10:00>;hello");
    QTest::newRow("no server id") << encode(Presence{"", {}, false});
    QByteArray huge = whole;
    huge.replace(huge.indexOf(QByteArray::fromHex("00000001")), 4, QByteArray::fromHex("7fffffff"));
    QTest::newRow("a list longer than the message") << huge;
}

void tst_ServerRules::clusterMessagesRefuseOthers()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!decodePresence(bytes));
    QVERIFY(!decodeLine(bytes));
}

void tst_ServerRules::nickConflictHasOneWinner_data()
{
    QTest::addColumn<User>("first");
    QTest::addColumn<User>("second");
    QTest::addColumn<bool>("firstKeeps");
    QTest::newRow("other machines: the earlier") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.2", 200} << true;
    QTest::newRow("other machines, later first") << User{"bob", "10.0.0.1", 300} << User{"bob", "10.0.0.2", 200} << false;
    QTest::newRow("one machine: the later, come back") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.1", 200}
                                                       << false;
    QTest::newRow("same moment: by server id") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.2", 100} << true;
}

void tst_ServerRules::nickConflictHasOneWinner()
{
    QFETCH(User, first);
    QFETCH(User, second);
    QFETCH(bool, firstKeeps);
    // Each server decides from its own side; exactly one keeps the nick.
    QCOMPARE(keepsNick(first, "server-a", second, "server-b"), firstKeeps);
    QCOMPARE(keepsNick(second, "server-b", first, "server-a"), !firstKeeps);
}

void tst_ServerRules::otherServersUsers()
{
    OtherServers others;
    const User bob{"bob", "10.0.0.2", 1};
    QVERIFY(others.update(Presence{"s2", {bob, User{"ann", "10.0.0.3", 2}}, false}, 0));
    QVERIFY(!others.update(Presence{"s2", {bob, User{"ann", "10.0.0.3", 2}}, false}, 1000));
    QVERIFY(others.update(Presence{"s1", {User{"zed", "10.0.0.4", 3}, User{"bob", "10.0.0.5", 4}}, false}, 3000));
    QByteArray server;
    QVERIFY(others.holder("ann", &server));
    QCOMPARE(server, QByteArray("s2"));
    QVERIFY(!others.holder("nobody"));

    // After the local users; servers in id order; a nick held twice once.
    QByteArray list = "#Ualice;";
    QSet<QByteArray> listed{"alice"};
    others.appendNicks(list, listed);
    QCOMPARE(list, QByteArray("#Ualice;zed;bob;ann;"));

    // Silent for longer than the limit: gone, with how many users it had.
    const auto gone = others.forgetSilent(16500, 15000);
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().first, QByteArray("s2"));
    QCOMPARE(gone.first().second, 2);
    QVERIFY(!others.holder("ann"));
    QVERIFY(others.clear());
    QVERIFY(!others.clear());
}

QTEST_MAIN(tst_ServerRules)
#include "tst_serverrules.moc"
