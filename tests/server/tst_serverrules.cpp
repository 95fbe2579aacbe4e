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

QTEST_MAIN(tst_ServerRules)
#include "tst_serverrules.moc"
