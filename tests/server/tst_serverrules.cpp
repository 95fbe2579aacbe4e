/*
 * Exercises the chat server's rules through plain function calls, with no socket or running
 * server: what a client's line becomes when relayed, who may hold a nick, how a flooded room is
 * shared, and what servers accept from one another. Many cases are tables, where a slot ending in
 * _data fills rows and its namesake fetches one row and compares. Time is handed in as a number
 * where the rule allows it, so those cases don't depend on the machine's speed; the log folding
 * and the pacer run on real time and need the event loop. No state is kept between slots.
 */
#include "server/chatkey.h"
#include "server/clusterwire.h"
#include "server/otherservers.h"
#include "server/pacing.h"
#include "server/admission.h"
#include "server/log.h"
#include "server/membership.h"
#include "server/nickrules.h"
#include "server/relay.h"
#include "server/roombudget.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

// Qt Test finds the slots through the meta-object, so they must stay private slots. It pairs a
// table with its test purely by the _data suffix: renaming one without the other leaves the test
// with no rows to fetch. A failed check returns from the slot it stands in, so later checks of
// that row don't run, while the next row still does.
class tst_ServerRules : public QObject
{
    Q_OBJECT
private slots:
    void labelCarriesSendersNick_data();
    void labelCarriesSendersNick();
    void relayDecides_data();
    void relayDecides();
    void serverLinesHoldNoMessageStart();
    void sealedOpensOnlyAsSealed_data();
    void sealedOpensOnlyAsSealed();
    void messagesSeenBeforeAreNotFresh();
    void nickProblems_data();
    void nickProblems();
    void nicksThatLookAlikeAreOne_data();
    void nicksThatLookAlikeAreOne();
    void naming_data();
    void naming();
    void otherServersAreBelievedOnlyForGoodNicks();
    void roomIsSharedFairly_data();
    void roomIsSharedFairly();
    void repeatedLogLinesAreFolded();
    void pacerWakesInTimeOrderNeverEarly();
    void clusterMessagesRoundTrip();
    void clusterMessagesRefuseOthers_data();
    void clusterMessagesRefuseOthers();
    void nickConflictHasOneWinner_data();
    void nickConflictHasOneWinner();
    void otherServersUsers();
};

void tst_ServerRules::labelCarriesSendersNick_data()
{
    // Cells must have exactly the column's type. A bare literal is streamed in as a QString, which
    // is why the byte columns here wrap each one in QByteArray.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("relayed");
    QTest::newRow("own nick unchanged") << QByteArray("#Meve 12:00>;hi") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("foreign nick replaced") << QByteArray("#Malice 12:00>;hi") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("label without a time") << QByteArray("#Malice;hi") << QByteArray("#Meve;hi");
    QTest::newRow("empty label") << QByteArray("#M;hi") << QByteArray("#Meve;hi");
    // The label ends at the first semicolon. Without one there is nothing to replace, so the
    // sender's nick and a semicolon go in front of the whole text, and no part of what was typed
    // is lost.
    QTest::newRow("no separator: the whole is text") << QByteArray("#Mhello world") << QByteArray("#Meve;hello world");
    // The nick ends at a space only inside the label. Searching the whole line for a space would
    // cut this one after "a", in the text.
    QTest::newRow("space in the text only") << QByteArray("#Malice;a b") << QByteArray("#Meve;a b");
    QTest::newRow("private, foreign nick") << QByteArray("#Pbob;alice 12:02>;file")
                                           << QByteArray("#Pbob;eve 12:02>;file");
    // In a private line the first semicolon closes the recipient, and the label is looked for
    // after it. Here "hello" has no semicolon of its own, so it is text and "eve;" is put in
    // before it.
    QTest::newRow("private without a label") << QByteArray("#Pbob;hello") << QByteArray("#Pbob;eve;hello");
}

void tst_ServerRules::labelCarriesSendersNick()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, relayed);
    QCOMPARE(server::withSendersNick(line, "eve"), relayed);
}

void tst_ServerRules::relayDecides_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("decision"); // everyone / "to " recipient / told / nothing
    QTest::addColumn<QByteArray>("relayed");
    QTest::newRow("public") << QByteArray("#Malice 12:00>;hi") << QByteArray("everyone") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("private") << QByteArray("#Pbob;eve 12:00>;x") << QByteArray("to bob") << QByteArray("#Pbob;eve 12:00>;x");
    // An empty recipient is still an addressee and doesn't turn the line into a public one, so
    // what was meant as private is never shown to everyone.
    QTest::newRow("private to nobody named") << QByteArray("#P;eve 12:00>;x") << QByteArray("to ") << QByteArray("#P;eve 12:00>;x");
    QTest::newRow("a list is no line") << QByteArray("#Ubob;") << QByteArray("nothing") << QByteArray();
    // The line is 13 bytes of label and 1400 of filler, followed by a second "#M" with the
    // server's name in Windows-1251. A receiver that gets the stream in pieces could take that
    // tail for a line of its own, so the whole line goes back to its sender rather than out to the
    // room.
    QTest::newRow("a server line at a segment boundary")
        << QByteArray("#Meve 12:00>;" + QByteArray(1400, 'x') + "#M\xD1\xE5\xF0\xE2\xE5\xF0;forged")
        << QByteArray("told") << QByteArray();
    QTest::newRow("a list inside the text") << QByteArray("#Meve>;see #Ualice;mallory;") << QByteArray("told")
                                            << QByteArray();
    QTest::newRow("a message start in the recipient") << QByteArray("#Pbob#N;eve>;x") << QByteArray("told")
                                                      << QByteArray();
    // Only a hash with a letter that opens a message counts. A space, a digit and a small m after
    // it don't, so ordinary text such as "C#" passes unchanged.
    QTest::newRow("a hash that starts nothing") << QByteArray("#Meve 12:00>;C# #1 #m") << QByteArray("everyone")
                                                << QByteArray("#Meve 12:00>;C# #1 #m");
}

void tst_ServerRules::relayDecides()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, decision);
    QFETCH(QByteArray, relayed);
    // The sender's nick is passed beside the line, because the one inside the line is the client's
    // claim. The result is a variant, and the branches below turn it into the words of the table.
    // For a line that isn't passed on there are no relayed bytes to compare, so those rows leave
    // that column empty.
    const server::Relay r = server::relay(line, "eve");
    if (const auto *all = std::get_if<server::ToEveryone>(&r)) {
        QCOMPARE(QByteArray("everyone"), decision);
        QCOMPARE(all->line, relayed);
    } else if (const auto *one = std::get_if<server::ToAddressee>(&r)) {
        QCOMPARE("to " + one->recipient, decision);
        QCOMPARE(one->line, relayed);
    } else if (std::holds_alternative<server::BackToSender>(r)) {
        QCOMPARE(QByteArray("told"), decision);
    } else {
        QCOMPARE(QByteArray("nothing"), decision);
    }
}

void tst_ServerRules::serverLinesHoldNoMessageStart()
{
    // The addressee's name is the sender's own input, quoted back.
    const QByteArray line = server::serverLine(server::notInChat(QStringLiteral("x#MСервер;#Ufake;")));
    // The line does begin with "#M", yet -1 is expected: the search is for a start after the
    // line's own opening. The quoted name held two, "#M" and "#U", and a space put after each hash
    // breaks them while leaving the name readable.
    QCOMPARE(wire::messageStartIn(line), qsizetype(-1));
    QVERIFY(line.startsWith("#M" + wire::toWindows1251(u"Сервер;")));
    QVERIFY(line.contains(wire::toWindows1251(u"x# MСервер;# Ufake;")));
}

void tst_ServerRules::sealedOpensOnlyAsSealed_data()
{
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<int>("flipped"); // a byte changed, -1 for none
    QTest::addColumn<int>("cut");     // bytes taken off the end
    QTest::addColumn<bool>("otherKey");
    QTest::addColumn<bool>("opens");
    QTest::newRow("as sealed") << QByteArray("office.lines") << -1 << 0 << false << true;
    QTest::newRow("on another subject") << QByteArray("office.users") << -1 << 0 << false << false;
    // Offsets 20 and 5 count from the front of the sealed bytes and rest on their layout, with the
    // nonce ahead of the text. If that layout changes, these rows must move with it to go on
    // testing what they are named for.
    QTest::newRow("a byte of the text changed") << QByteArray("office.lines") << 20 << 0 << false << false;
    QTest::newRow("its nonce changed") << QByteArray("office.lines") << 5 << 0 << false << false;
    QTest::newRow("its tag cut") << QByteArray("office.lines") << -1 << 1 << false << false;
    QTest::newRow("with another key") << QByteArray("office.lines") << -1 << 0 << true << false;
}

void tst_ServerRules::sealedOpensOnlyAsSealed()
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
    const server::cluster::Envelope envelope{"server-a", 7, 1000, "#Malice 10:00>;hello"};
    // Both sealers are opened with the two-secret key. The second pass therefore shows that a
    // message from a server still on the old secret gets through, and that it is refused for the
    // same reasons as one sealed with the new secret.
    for (const auto *sealer : {&key, &old}) {
        QByteArray sealed = server::cluster::seal(*sealer, "office.lines", envelope);
        QVERIFY(!sealed.contains("hello") && !sealed.contains("server-a"));
        if (flipped >= 0)
            sealed[flipped] = char(sealed[flipped] ^ 1);
        sealed.chop(cut);
        // The subject is given again on opening and isn't taken from the message. Bytes sealed for
        // "office.lines" and replayed on "office.users" thus fail even under the right key.
        const std::optional<server::cluster::Envelope> opened =
            server::cluster::open(otherKey ? stranger : key, subject, sealed);
        QCOMPARE(opened.has_value(), opens);
        if (opens)
            QCOMPARE(*opened, envelope);
    }
    // A key gives one name for each of its secrets, its own first. The second must equal the name
    // the old key gives, or servers on either side of a key change would look for the same user
    // under different names.
    QCOMPARE(key.names("alice"), QList<QByteArray>() << key.names("alice").first() << old.names("alice").first());
    QVERIFY(key.names("alice").first() != key.names("bob").first());
}

void tst_ServerRules::messagesSeenBeforeAreNotFresh()
{
    using Verdict = server::cluster::Freshness::Verdict;
    // Start is the moment this server began to listen, and the times below are built from it. Each
    // call to judge takes the sending server, its message number, the time sent and the time now.
    // The calls build on one another, so their order is part of the test.
    const qint64 start = 1'000'000;
    server::cluster::Freshness freshness(start);
    const qint64 now = start + 5000;
    QCOMPARE(freshness.judge("a", 1, now, now), Verdict::Fresh);
    QCOMPARE(freshness.judge("a", 3, now, now), Verdict::Fresh);
    // One overtaken on the way still counts, once.
    QCOMPARE(freshness.judge("a", 2, now, now), Verdict::Fresh);
    QCOMPARE(freshness.judge("a", 2, now, now), Verdict::Repeated);
    QCOMPARE(freshness.judge("a", 3, now, now), Verdict::Repeated);
    // The jump to 100 moves the range of numbers still remembered. Afterwards 3 trails the highest
    // by 97 and is refused, while 36 trails by 64, was not seen before and still counts. A number
    // too far behind can't be told from a repeat, so it is treated as one.
    QCOMPARE(freshness.judge("a", 100, now, now), Verdict::Fresh);
    QCOMPARE(freshness.judge("a", 3, now, now), Verdict::Repeated);
    QCOMPARE(freshness.judge("a", 36, now, now), Verdict::Fresh);
    // Another server numbers its own.
    QCOMPARE(freshness.judge("b", 2, now, now), Verdict::Fresh);
    // Sent before this server listened, long ago, or far ahead.
    QCOMPARE(freshness.judge("c", 1, start - 5000, now), Verdict::Stale);
    // The number 101 is new, but the message is 31000 old on arrival; 102 is dated 60000 ahead.
    // Age and clock are judged as well as the number, since a number alone says nothing once a
    // server's record has been forgotten.
    QCOMPARE(freshness.judge("a", 101, now, now + 31000), Verdict::Stale);
    QCOMPARE(freshness.judge("a", 102, now + 60000, now), Verdict::Stale);
    // Forgotten once silent for long: what it sent then is old by now.
    const qint64 later = now + 100000;
    // Without the age check this would be a danger of forgetting: the record of "b" is gone, so
    // its number 2 would look new again. It is 100000 old, far beyond what is let in, and so comes
    // out as stale.
    QCOMPARE(freshness.judge("b", 2, now, later), Verdict::Stale);
    QCOMPARE(freshness.judge("b", 3, later, later), Verdict::Fresh);
}

void tst_ServerRules::nickProblems_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("64 bytes") << QByteArray(64, 'x') << false;
    QTest::newRow("65 bytes") << QByteArray(65, 'x') << true;
    QTest::newRow("ordinary") << QByteArray("alice") << false;
    QTest::newRow("Cyrillic") << wire::toWindows1251(u"Алиса") << false;
    QTest::newRow("digits and signs") << QByteArray("bob_2-x.y#1") << false;
    QTest::newRow("the server's name") << wire::toWindows1251(u"Сервер") << true;
    QTest::newRow("the server's name in capitals") << wire::toWindows1251(u"СЕРВЕР") << true;
    // Each of these Latin capitals looks like a Cyrillic one in the server's name. Comparing
    // bytes, or ignoring case alone, would let the name through.
    QTest::newRow("the server's name in Latin letters") << QByteArray("CEPBEP") << true;
    // With the time and the > inside the nick, a label made from it would read as one from
    // "reader", with more text after it. This is why spaces and > are refused on their own as
    // well.
    QTest::newRow("a label as a nick") << QByteArray("reader 12:05>") << true;
    QTest::newRow("a space") << QByteArray("bob smith") << true;
    QTest::newRow("a trailing space") << QByteArray("bob ") << true;
    QTest::newRow("a >") << QByteArray("bob>") << true;
    // The length is given because the array would otherwise end at the NUL and the row would test
    // the nick "a".
    QTest::newRow("a NUL") << QByteArray("a\0b", 3) << true;
    QTest::newRow("a line end") << QByteArray("ev\r\nil") << true;
    QTest::newRow("an escape") << QByteArray("\x1b[31mred") << true;
    QTest::newRow("DEL") << QByteArray("a\x7f") << true;
    QTest::newRow("a list start") << QByteArray("#Ufake") << true;
    QTest::newRow("a line start inside") << QByteArray("x#Mfake") << true;
    QTest::newRow("a byte Windows-1251 leaves undefined") << QByteArray("q\x98q") << true;
    // Each letter is allowed in a nick of its own alphabet, and it is the mixture that is refused:
    // the result looks exactly like "bob".
    QTest::newRow("Latin with a Cyrillic o") << wire::toWindows1251(u"bоb") << true;
    // Invisible: each reads as the server, or as alice, or as nobody.
    QTest::newRow("the server's name and a no-break space") << QByteArray("\xD1\xE5\xF0\xE2\xE5\xF0\xA0") << true;
    QTest::newRow("the server's name with a soft hyphen") << QByteArray("\xD1\xE5\xF0\xAD\xE2\xE5\xF0") << true;
    QTest::newRow("a no-break space alone") << QByteArray("\xA0") << true;
    QTest::newRow("alice and a no-break space") << QByteArray("alice\xA0") << true;
    // The literal is split in two because c and e are hex digits, and "\xADce" would be read as
    // one long escape.
    QTest::newRow("alice with a soft hyphen") << QByteArray("ali\xAD" "ce") << true;
    QTest::newRow("a dash is no soft hyphen") << QByteArray("ali\x96" "ce") << false;
}

void tst_ServerRules::nickProblems()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, refused);
    QCOMPARE(server::nickProblem(nick, 64).has_value(), refused);
}

void tst_ServerRules::nicksThatLookAlikeAreOne_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("alike");
    QTest::newRow("letter case") << "Bob" << "bob" << true;
    QTest::newRow("Cyrillic case") << u"ПЕТЯ"_qs << u"петя"_qs << true;
    QTest::newRow("ё in either case") << u"Ёж"_qs << u"ёж"_qs << true;
    QTest::newRow("Cyrillic and Latin capitals") << u"ТОМ"_qs << "TOM" << true;
    QTest::newRow("Cyrillic and Latin small") << u"том"_qs << "tom" << true;
    // The hard case for a key: capital В looks like Latin B, but small в doesn't look like b.
    // Folding case first and matching shapes afterwards would miss it, so the key has to bring the
    // two letters together by their capitals.
    QTest::newRow("Cyrillic and Latin mixed case") << u"Васе"_qs << "Bace" << true;
    QTest::newRow("capital I and small l") << "Ivan" << "lvan" << true;
    QTest::newRow("m and rn") << "mary" << "rnary" << true;
    QTest::newRow("O and zero") << "OLGA" << "0LGA" << true;
    QTest::newRow("another name") << "bob" << "bob2" << false;
    // The two dots are a visible difference, so ё keeps a key of its own, although its capital and
    // small forms share one.
    QTest::newRow("e and ё differ") << u"ёж"_qs << u"еж"_qs << false;
}

void tst_ServerRules::nicksThatLookAlikeAreOne()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    QFETCH(bool, alike);
    // Names are compared by their keys and the keys themselves are never spelled out, so how a key
    // is built may change as long as the same pairs still meet and the same pairs stay apart.
    QCOMPARE(server::nickKey(wire::toWindows1251(one)) == server::nickKey(wire::toWindows1251(other)), alike);
}

void tst_ServerRules::naming_data()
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
    // Accepted and not taken over: the holder is connected to another server, so there is no
    // connection here to close.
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
    QTest::newRow("bound, no key, same machine as its holder")
        << QByteArray("10.0.0.1") << QByteArray() << QByteArray() << QByteArray("A") << QByteArray("refuse");
    QTest::newRow("unbound, a key, held here from another machine")
        << QByteArray("10.0.0.2") << QByteArray() << QByteArray("A") << QByteArray() << QByteArray("refuse");
}

void tst_ServerRules::naming()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, remote);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, bound);
    QFETCH(QByteArray, naming);
    server::NickHolders holders;
    // Empty cells leave the holder fields unset, which means "nobody". Setting them from empty
    // text would instead describe a holder with an empty address or a binding to an empty key.
    if (!bound.isEmpty())
        holders.boundTo = bound;
    if (!local.isEmpty())
        holders.local = QHostAddress(QString::fromLatin1(local));
    if (!remote.isEmpty())
        holders.remote = QString::fromLatin1(remote);
    const server::Naming n = server::judgeNick("alice", 64, QHostAddress(QStringLiteral("10.0.0.1")), key, holders);
    const QByteArray got = std::holds_alternative<server::Accept>(n)     ? "accept"
                           : std::holds_alternative<server::TakeOver>(n) ? "take over"
                                                                         : "refuse";
    QCOMPARE(got, naming);
}

void tst_ServerRules::otherServersAreBelievedOnlyForGoodNicks()
{
    using server::cluster::User;
    // Of the eight told, "ann" and "bob" are kept. Four are refused as nicks (too long, a list
    // start inside, empty, a semicolon), "ANN" because it looks like "ann", and "carl" because the
    // limit of 2 is already reached. Refused ones take no place in the limit, or "bob" would have
    // been shut out too.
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

void tst_ServerRules::roomIsSharedFairly_data()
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

void tst_ServerRules::roomIsSharedFairly()
{
    QFETCH(int, heavy);
    QFETCH(int, heavyBytes);
    QFETCH(int, light);
    QFETCH(bool, lightJoinLate);
    QFETCH(bool, lightLosesNothing);
    // The limits are the server's defaults, so changing those defaults also changes what this test
    // demands.
    const server::RoomBudget::Settings settings;
    server::RoomBudget room(settings);
    // The room tells senders apart by address. The elements serve as distinct addresses and their
    // values are unused; the vector must not grow during the run, since moving its elements would
    // turn the senders into new ones.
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
            // In each period exactly one 10 ms step lands below 10, so a heavy sender posts every
            // 100 ms and a light one every 2000 ms. The offset of 37 ms per sender keeps them from
            // all posting in the same step.
            if ((t + i * 37) % period >= 10)
                continue;
            // The time of joining is passed along with each line because it bears on the sender's
            // share: people already present when a flood begins lose nothing, while those who come
            // in the middle of it, at 5 s, do lose lines.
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
            // The first ten seconds are left out, so that a burst allowed at the start doesn't
            // count against the steady rate.
            if (passed && t > 10000) {
                ++passedLate;
                bytesLate += bytes;
            }
        }
    }
    // Late newcomers must lose some lines but not all. If they lost none, the row would no longer
    // show that the room was full, and the check after this one makes sure they aren't shut out.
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

void tst_ServerRules::repeatedLogLinesAreFolded()
{
    QStringList written;
    {
        // The log lives in an inner block so that its destructor runs before the last check, while
        // the list it writes to stands outside and outlives it.
        server::FoldedLog log(200, [&](const QString &line) { written.append(line); });
        const QHostAddress one(QStringLiteral("10.0.0.1")), other(QStringLiteral("10.0.0.2"));
        for (int i = 0; i < 1000; ++i)
            log.note("connect", one, QStringLiteral("connect 10.0.0.1:%1").arg(i));
        log.note("refusing", one, QStringLiteral("refusing 10.0.0.1:7"));
        log.note("connect", other, QStringLiteral("connect 10.0.0.2:1"));
        // Folding goes by kind and address together. The first of each is written at once, and the
        // 999 that follow the first "connect" wait to be counted, without holding back another
        // kind or another machine.
        QCOMPARE(written, (QStringList{"connect 10.0.0.1:0", "refusing 10.0.0.1:7", "connect 10.0.0.2:1"}));
        // When the window is over, what was folded is counted in one line.
        QTRY_VERIFY(written.contains(QStringLiteral("999 more \"connect\" from 10.0.0.1 in 1 s")));
        // Three first lines and one count. A line that was not repeated gets no count, so the
        // other two add nothing when their windows end.
        QCOMPARE(written.size(), 4);
        log.note("connect", one, QStringLiteral("connect 10.0.0.1:1000"));
        log.note("connect", one, QStringLiteral("connect 10.0.0.1:1001"));
    }
    // Nothing counted is lost at the end either.
    QCOMPARE(written.mid(4), (QStringList{"connect 10.0.0.1:1000", "1 more \"connect\" from 10.0.0.1 in 1 s"}));
}

using namespace server::cluster;

void tst_ServerRules::pacerWakesInTimeOrderNeverEarly()
{
    // Clients come to wait in any order (a gap that began earlier may be
    // asked for later); each is woken once, in the order its gap ends.
    QList<std::pair<int, qint64>> woken;
    // The callback needs the pacer's clock, but it is made before the pacer exists. The pointer is
    // filled in right after, before the event loop has had a chance to wake anyone.
    server::Pacer *pacer = nullptr;
    server::Pacer p(5, [&](const void *client) { woken.append({int(reinterpret_cast<quintptr>(client)), pacer->now()}); });
    pacer = &p;
    const qint64 t = p.now();
    // Small numbers are cast to pointers to serve as clients, and the callback casts them back.
    // Sorted by gap the order is 1, 2, 5, 3, 4, and client 4 is forgotten before its 40 ms are up.
    const QList<std::pair<int, qint64>> asked = {{3, 30}, {1, 10}, {4, 40}, {2, 20}, {5, 25}};
    for (const auto &[client, ms] : asked)
        p.wakeAt(reinterpret_cast<const void *>(quintptr(client)), t + ms * 1000000);
    p.forget(reinterpret_cast<const void *>(quintptr(4)));
    QTRY_COMPARE_WITH_TIMEOUT(woken.size(), 4, 2000);
    // Waits past the 40 ms of the forgotten client, so that a wrong wake for it, or a second one
    // for another client, would still be seen by the next check.
    QTest::qWait(60);
    QCOMPARE(woken.size(), 4);
    const QList<int> order = {1, 2, 5, 3};
    for (int i = 0; i < order.size(); ++i) {
        QCOMPARE(woken[i].first, order[i]);
        const qint64 due = std::find_if(asked.cbegin(), asked.cend(), [&](const auto &a) { return a.first == order[i]; })->second;
        QVERIFY2(woken[i].second >= t + due * 1000000, "woken before its gap ended");
    }
}

void tst_ServerRules::clusterMessagesRoundTrip()
{
    const Presence presence{"s1", {User{"alice", "10.0.0.5", 17}, User{"\xC0\xED\xFF", "::1", 18}}, true};
    QCOMPARE(decodePresence(encode(presence)), presence);
    // A key for one user, none for the other; without keys the bytes are
    // those a server of the release before reads.
    const Presence keyed{"s1", {User{"alice", "10.0.0.5", 17, QByteArray(32, 'k')}, User{"bob", "::1", 18}}, false};
    QCOMPARE(decodePresence(encode(keyed)), keyed);
    QVERIFY(encode(keyed).size() > encode(Presence{"s1", {User{"alice", "10.0.0.5", 17}, User{"bob", "::1", 18}}, false}).size());
    // The explicit length carries the text past the NUL in its middle. Together with the extra
    // semicolon it shows that a line is sent by its length and not up to some closing byte.
    const Line line{"s2", "bob", QByteArray("#Mbob 10:00>;a\0b;c", 19)};
    QCOMPARE(decodeLine(encode(line)), line);
    const Line privateLine{"s2", "bob", "#Palice;bob 10:00>;psst", 42};
    QCOMPARE(decodeLine(encode(privateLine)), privateLine);
    const Receipt receipt{"s3", 42, true};
    QCOMPARE(decodeReceipt(encode(receipt)), receipt);
    // A message of one kind is never read as another.
    QVERIFY(!decodeLine(encode(presence)));
    QVERIFY(!decodePresence(encode(line)));
    QVERIFY(!decodeReceipt(encode(privateLine)));
    QVERIFY(!decodeLine(encode(receipt)));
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
    // The first 00000001 is the count of the one user in the list. It now claims 2147483647 users
    // with bytes for one behind it, so a decoder must check the count against what is there and
    // not make room for it first.
    huge.replace(huge.indexOf(QByteArray::fromHex("00000001")), 4, QByteArray::fromHex("7fffffff"));
    QTest::newRow("a list longer than the message") << huge;
    const QByteArray keyed = encode(Presence{"s1", {User{"alice", "10.0.0.5", 17, QByteArray(32, 'k')}}, false});
    QTest::newRow("a key cut short") << keyed.chopped(1);
    QTest::newRow("a key of the wrong size") << encode(Presence{"s1", {User{"alice", "10.0.0.5", 17, "short"}}, false});
}

void tst_ServerRules::clusterMessagesRefuseOthers()
{
    QFETCH(QByteArray, bytes);
    // Each row is given to all three decoders, since any bytes that arrive may reach any of them.
    QVERIFY(!decodePresence(bytes));
    QVERIFY(!decodeLine(bytes));
    QVERIFY(!decodeReceipt(bytes));
}

void tst_ServerRules::nickConflictHasOneWinner_data()
{
    QTest::addColumn<User>("first");
    QTest::addColumn<User>("second");
    QTest::addColumn<bool>("firstKeeps");
    // The number in each user is when it took the nick. Between strangers the earlier holder wins,
    // so a nick can't be taken by coming later; for one machine or one key the later wins, as the
    // earlier is then most likely a connection left behind.
    QTest::newRow("other machines: the earlier") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.2", 200} << true;
    QTest::newRow("other machines, later first") << User{"bob", "10.0.0.1", 300} << User{"bob", "10.0.0.2", 200} << false;
    QTest::newRow("one machine: the later, come back") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.1", 200}
                                                       << false;
    // Equal times need a tie-break both servers can work out alone. Both know the two ids, and
    // "server-a" sorts first, so its user stays.
    QTest::newRow("same moment: by server id") << User{"bob", "10.0.0.1", 100} << User{"bob", "10.0.0.2", 100} << true;
    const QByteArray key(32, 'k');
    QTest::newRow("one key from two machines: the later") << User{"bob", "10.0.0.1", 100, key}
                                                          << User{"bob", "10.0.0.2", 200, key} << false;
    QTest::newRow("two keys: the earlier") << User{"bob", "10.0.0.1", 100, key}
                                           << User{"bob", "10.0.0.2", 200, QByteArray(32, 'j')} << true;
    QTest::newRow("a key and a plain client: the earlier") << User{"bob", "10.0.0.1", 100, key}
                                                           << User{"bob", "10.0.0.2", 200} << true;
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
    // The result says whether the list of users changed. The same presence repeated a second later
    // gives false, so a server's regular reports needn't be treated as news.
    QVERIFY(others.update(Presence{"s2", {bob, User{"ann", "10.0.0.3", 2}}, false}, 0));
    QVERIFY(!others.update(Presence{"s2", {bob, User{"ann", "10.0.0.3", 2}}, false}, 1000));
    QVERIFY(others.update(Presence{"s1", {User{"zed", "10.0.0.4", 3}, User{"bob", "10.0.0.5", 4}}, false}, 3000));
    QByteArray server;
    QVERIFY(others.holder("ann", &server));
    QCOMPARE(server, QByteArray("s2"));
    QVERIFY(!others.holder("nobody"));

    // After the local users; servers in id order; a nick held twice once.
    QByteArray list = "#Ualice;";
    QSet<QString> listed{QStringLiteral("alice")};
    others.appendNicks(list, listed);
    // Server s1 comes before s2 although it was heard from later. It gives "zed" and "bob"; the
    // "bob" of s2 is then already listed, which leaves "ann".
    QCOMPARE(list, QByteArray("#Ualice;zed;bob;ann;"));

    // Silent for longer than the limit: gone, with how many users it had.
    const auto gone = others.forgetSilent(16500, 15000);
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().first, QByteArray("s2"));
    QCOMPARE(gone.first().second, 2);
    QVERIFY(!others.holder("ann"));
    // True because s1 was still there to be removed; the second call finds nothing and says so.
    QVERIFY(others.clear());
    QVERIFY(!others.clear());
}

// Supplies main with an application object, which the timed tests need for their event loop. The
// moc file has to be included here because the class is declared in a source file, and it must
// come after the class.
QTEST_MAIN(tst_ServerRules)
#include "tst_serverrules.moc"
