// Who may take a nick, given who holds it and the key it is bound to.

#include "server/naming/naming.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

#include <algorithm>
#include <vector>

class tst_Naming : public QObject
{
    Q_OBJECT
private slots:
    void naming_data();
    void naming();
    void refusalNamesWhatTheNickLooksLike_data();
    void refusalNamesWhatTheNickLooksLike();
};

void tst_Naming::naming_data()
{
    QTest::addColumn<QByteArray>("local");  // machine of this server's holder, "" for none
    QTest::addColumn<QByteArray>("remote"); // machine of another server's holder
    QTest::addColumn<QByteArray>("key");    // the newcomer's client key, "" for none
    QTest::addColumn<QByteArray>("bound");  // the key the nick is bound to, "" for none
    QTest::addColumn<QByteArray>("naming"); // accept / take over / refuse
    QTest::newRow("free") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << QByteArray("accept");
    QTest::newRow("held here from another machine")
        << QByteArray("10.0.0.2") << QByteArray() << QByteArray() << QByteArray() << QByteArray("refuse");
    QTest::newRow("held here from the same machine")
        << QByteArray("10.0.0.1") << QByteArray() << QByteArray() << QByteArray() << QByteArray("take over");
    QTest::newRow("held elsewhere from another machine")
        << QByteArray() << QByteArray("10.0.0.2") << QByteArray() << QByteArray() << QByteArray("refuse");
    // Accept, not take over: the holder sits on another server, so there is no connection here to
    // replace.
    QTest::newRow("held elsewhere from the same machine")
        << QByteArray() << QByteArray("10.0.0.1") << QByteArray() << QByteArray() << QByteArray("accept");
    // The old holder must not be closed for a newcomer that is refused.
    QTest::newRow("here from the same machine, elsewhere from another")
        << QByteArray("10.0.0.1") << QByteArray("10.0.0.2") << QByteArray() << QByteArray() << QByteArray("refuse");
    // A bound nick is its key's, from any machine, and nobody else's.
    QTest::newRow("bound, its key, free") << QByteArray() << QByteArray() << QByteArray("A") << QByteArray("A")
                                          << QByteArray("accept");
    QTest::newRow("bound, its key, held here from another machine")
        << QByteArray("10.0.0.2") << QByteArray() << QByteArray("A") << QByteArray("A") << QByteArray("take over");
    QTest::newRow("bound, another key") << QByteArray() << QByteArray() << QByteArray("B") << QByteArray("A")
                                        << QByteArray("refuse");
    // The address alone would give a take over, as in the unbound row; the binding is stronger, so
    // a shared machine does not help.
    QTest::newRow("bound, no key, same machine as its holder")
        << QByteArray("10.0.0.1") << QByteArray() << QByteArray() << QByteArray("A") << QByteArray("refuse");
    QTest::newRow("unbound, a key, held here from another machine")
        << QByteArray("10.0.0.2") << QByteArray() << QByteArray("A") << QByteArray() << QByteArray("refuse");
}

void tst_Naming::naming()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, remote);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, bound);
    QFETCH(QByteArray, naming);
    server::NickHolders holders;
    if (!bound.isEmpty())
        holders.boundTo = bound;
    if (!local.isEmpty())
        holders.local = QHostAddress(QString::fromLatin1(local));
    if (!remote.isEmpty())
        holders.remote = QString::fromLatin1(remote);
    const server::Naming n = server::judgeNick("alice", 64, QHostAddress(QStringLiteral("10.0.0.1")), key, holders);
    // The verdict becomes a word so that a failing comparison prints both outcomes readably;
    // whatever is neither Accept nor TakeOver counts as a refusal.
    const QByteArray got = std::holds_alternative<server::Accept>(n)     ? "accept"
                           : std::holds_alternative<server::TakeOver>(n) ? "take over"
                                                                         : "refuse";
    QCOMPARE(got, naming);
}

void tst_Naming::refusalNamesWhatTheNickLooksLike_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<QByteArray>("held");  // as its holder has it
    QTest::addColumn<QByteArray>("where"); // here / elsewhere / bound
    QTest::addColumn<QString>("told");
    QTest::newRow("the same nick here") << QByteArray("lan") << QByteArray("lan") << QByteArray("here")
                                        << u"Ник «lan» уже занят, выберите другой"_qs;
    QTest::newRow("I for l here") << QByteArray("Ian") << QByteArray("lan") << QByteArray("here")
                                  << u"Ник «Ian» похож на «lan», который уже в чате, выберите другой"_qs;
    QTest::newRow("I for l elsewhere") << QByteArray("Ian") << QByteArray("lan") << QByteArray("elsewhere")
                                       << u"Ник «Ian» похож на «lan», который уже в чате, выберите другой"_qs;
    QTest::newRow("a dot, bound") << QByteArray("alice.") << QByteArray("alice") << QByteArray("bound")
                                  << u"Ник «alice.» похож на «alice», который принадлежит другому пользователю"_qs;
    QTest::newRow("the same nick, bound") << QByteArray("alice") << QByteArray("alice") << QByteArray("bound")
                                          << u"Ник «alice» принадлежит другому пользователю"_qs;
}

void tst_Naming::refusalNamesWhatTheNickLooksLike()
{
    QFETCH(QByteArray, nick);
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, where);
    QFETCH(QString, told);
    server::NickHolders holders;
    // Set in each row, even when the spelling is the same. The input of the first two rows differs
    // only in the nick asked for, so the choice of wording rests on comparing it with this one.
    holders.heldAs = held;
    if (where == "here")
        holders.local = QHostAddress(QStringLiteral("10.0.0.2"));
    else if (where == "elsewhere")
        holders.remote = QStringLiteral("10.0.0.2");
    else
        holders.boundTo = QByteArray("A");
    const server::Naming n = server::judgeNick(nick, 64, QHostAddress(QStringLiteral("10.0.0.1")), "B", holders);
    // Must come before std::get, which throws on another alternative; a failed QVERIFY leaves the
    // function first.
    QVERIFY(std::holds_alternative<server::Refuse>(n));
    QCOMPARE(std::get<server::Refuse>(n).why, told);
}

QTEST_GUILESS_MAIN(tst_Naming)
#include "tst_naming.moc"
