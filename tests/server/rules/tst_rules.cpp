// What a line becomes and which nicks a user may take.

#include "server/rules/nickrules.h"
#include "server/rules/relay.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

#include <algorithm>
#include <vector>

// Checks the server's text rules as plain calls, without a socket. For a line, withSendersNick
// puts the real sender into the label, and relay decides who gets the result; serverLine builds
// what the server says itself. For a nick, nickProblem judges it alone, while nickKey folds it to
// a key so that two nicks that look alike compare equal. Input is Windows-1251 bytes, the sender
// is eve throughout, and most tests run once per row of their _data table.
class tst_Rules : public QObject
{
    Q_OBJECT
private slots:
    void labelCarriesSendersNick_data();
    void labelCarriesSendersNick();
    void relayDecides_data();
    void relayDecides();
    void serverLinesHoldNoMessageStart();
    void nickProblems_data();
    void nickProblems();
    void nicksThatLookAlikeAreOne_data();
    void nicksThatLookAlikeAreOne();
};

// A label runs from the two-character tag to the semicolon, and its nick ends at the first space.
// In "#Malice 12:00>;hi" the nick is alice, so eve replaces it and " 12:00>;hi" stays.
void tst_Rules::labelCarriesSendersNick_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("relayed");
    QTest::newRow("own nick unchanged") << QByteArray("#Meve 12:00>;hi") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("foreign nick replaced") << QByteArray("#Malice 12:00>;hi") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("label without a time") << QByteArray("#Malice;hi") << QByteArray("#Meve;hi");
    QTest::newRow("empty label") << QByteArray("#M;hi") << QByteArray("#Meve;hi");
    // Without a semicolon the space marks nothing: "eve;" goes in front and both words survive.
    QTest::newRow("no separator: the whole is text") << QByteArray("#Mhello world") << QByteArray("#Meve;hello world");
    // The space comes after the semicolon, so it must not end the nick; otherwise part of the text
    // would be replaced too.
    QTest::newRow("space in the text only") << QByteArray("#Malice;a b") << QByteArray("#Meve;a b");
    QTest::newRow("private, foreign nick") << QByteArray("#Pbob;alice 12:02>;file")
                                           << QByteArray("#Pbob;eve 12:02>;file");
    // The one semicolon ends the recipient, so hello is text and gets a label of its own.
    QTest::newRow("private without a label") << QByteArray("#Pbob;hello") << QByteArray("#Pbob;eve;hello");
}

void tst_Rules::labelCarriesSendersNick()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, relayed);
    QCOMPARE(server::withSendersNick(line, "eve"), relayed);
}

void tst_Rules::relayDecides_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("decision"); // everyone / "to " recipient / told / nothing
    QTest::addColumn<QByteArray>("relayed");
    QTest::newRow("public") << QByteArray("#Malice 12:00>;hi") << QByteArray("everyone") << QByteArray("#Meve 12:00>;hi");
    QTest::newRow("private") << QByteArray("#Pbob;eve 12:00>;x") << QByteArray("to bob") << QByteArray("#Pbob;eve 12:00>;x");
    // An empty name still yields ToAddressee; relay does not check that there is anyone to deliver
    // to.
    QTest::newRow("private to nobody named") << QByteArray("#P;eve 12:00>;x") << QByteArray("to ") << QByteArray("#P;eve 12:00>;x");
    QTest::newRow("a list is no line") << QByteArray("#Ubob;") << QByteArray("nothing") << QByteArray();
    // The forged start lies 1413 bytes in, and the scan must cover the whole text: a receiver that
    // gets the tail as a separate read could take it for a new line from the server.
    QTest::newRow("a server line at a segment boundary")
        << QByteArray("#Meve 12:00>;" + QByteArray(1400, 'x') + "#M\xD1\xE5\xF0\xE2\xE5\xF0;forged")
        << QByteArray("told") << QByteArray();
    QTest::newRow("a list inside the text") << QByteArray("#Meve>;see #Ualice;mallory;") << QByteArray("told")
                                            << QByteArray();
    // The recipient is scanned as well as the text, since it is passed on with the line.
    QTest::newRow("a message start in the recipient") << QByteArray("#Pbob#N;eve>;x") << QByteArray("told")
                                                      << QByteArray();
    // A hash counts only with certain characters after it: a space, a digit and a small m pass
    // here, while a capital M does not.
    QTest::newRow("a hash that starts nothing") << QByteArray("#Meve 12:00>;C# #1 #m") << QByteArray("everyone")
                                                << QByteArray("#Meve 12:00>;C# #1 #m");
}

void tst_Rules::relayDecides()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, decision);
    QFETCH(QByteArray, relayed);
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

void tst_Rules::serverLinesHoldNoMessageStart()
{
    // The addressee's name is the sender's own input, quoted back.
    const QByteArray line = server::serverLine(server::notInChat(QStringLiteral("x#MСервер;#Ufake;")));
    // The line itself opens with #M and still gives -1, so messageStartIn looks past the leading
    // tag and reports only a start further in.
    QCOMPARE(wire::messageStartIn(line), qsizetype(-1));
    QVERIFY(line.startsWith("#M" + wire::toWindows1251(u"Сервер;")));
    // A space after the hash breaks the tag and keeps the name readable.
    QVERIFY(line.contains(wire::toWindows1251(u"x# MСервер;# Ufake;")));
}

void tst_Rules::nickProblems_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty") << QByteArray() << true;
    // The limit of 64 passed below is inclusive and counts bytes.
    QTest::newRow("64 bytes") << QByteArray(64, 'x') << false;
    QTest::newRow("65 bytes") << QByteArray(65, 'x') << true;
    QTest::newRow("ordinary") << QByteArray("alice") << false;
    QTest::newRow("Cyrillic") << wire::toWindows1251(u"Алиса") << false;
    QTest::newRow("digits and signs") << QByteArray("bob_2-x.y#1") << false;
    QTest::newRow("the server's name") << wire::toWindows1251(u"Сервер") << true;
    QTest::newRow("the server's name in capitals") << wire::toWindows1251(u"СЕРВЕР") << true;
    // These six Latin capitals print like the Cyrillic ones, so comparing bytes or letter case
    // would miss them.
    QTest::newRow("the server's name in Latin letters") << QByteArray("CEPBEP") << true;
    QTest::newRow("a label as a nick") << QByteArray("reader 12:05>") << true;
    QTest::newRow("a space") << QByteArray("bob smith") << true;
    QTest::newRow("a trailing space") << QByteArray("bob ") << true;
    QTest::newRow("a >") << QByteArray("bob>") << true;
    // The length is given because a plain literal would end at the NUL and test only "a".
    QTest::newRow("a NUL") << QByteArray("a\0b", 3) << true;
    QTest::newRow("a line end") << QByteArray("ev\r\nil") << true;
    QTest::newRow("an escape") << QByteArray("\x1b[31mred") << true;
    QTest::newRow("DEL") << QByteArray("a\x7f") << true;
    QTest::newRow("a list start") << QByteArray("#Ufake") << true;
    QTest::newRow("a line start inside") << QByteArray("x#Mfake") << true;
    QTest::newRow("a byte Windows-1251 leaves undefined") << QByteArray("q\x98q") << true;
    QTest::newRow("Latin with a Cyrillic o") << wire::toWindows1251(u"bоb") << true;
    // Invisible: each reads as the server, or as alice, or as nobody.
    QTest::newRow("the server's name and a no-break space") << QByteArray("\xD1\xE5\xF0\xE2\xE5\xF0\xA0") << true;
    QTest::newRow("the server's name with a soft hyphen") << QByteArray("\xD1\xE5\xF0\xAD\xE2\xE5\xF0") << true;
    QTest::newRow("a no-break space alone") << QByteArray("\xA0") << true;
    QTest::newRow("alice and a no-break space") << QByteArray("alice\xA0") << true;
    // The literal is split because a hex escape takes in each hex digit that follows: c and e
    // would otherwise join \xAD.
    QTest::newRow("alice with a soft hyphen") << QByteArray("ali\xAD" "ce") << true;
    QTest::newRow("a dash is no soft hyphen") << QByteArray("ali\x96" "ce") << false;
    // What a reader takes for the server's name.
    for (const char16_t *lookAlike : {u"Сёрвер", u"Сервёр", u"Сєрвєр", u"Ѕервер", u"«Сервер»", u"[Сервер]", u"Сервер:",
                                      u"Сервер’", u"•Сервер", u"С.ервер", u"Сер-вер", u"СЕРВЁР", u"(Сервер)"})
        QTest::newRow(qPrintable(u"looks like the server: "_qs + QString::fromUtf16(lookAlike)))
            << wire::toWindows1251(QString::fromUtf16(lookAlike)) << true;
    // Allowed although folding passes over punctuation; the last row of the look-alike table shows
    // that such nicks still get distinct keys.
    QTest::newRow("signs alone are a nick") << QByteArray("...") << false;
}

void tst_Rules::nickProblems()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, refused);
    QCOMPARE(server::nickProblem(nick, 64).has_value(), refused);
}

void tst_Rules::nicksThatLookAlikeAreOne_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("alike");
    QTest::newRow("letter case") << "Bob" << "bob" << true;
    QTest::newRow("Cyrillic case") << u"ПЕТЯ"_qs << u"петя"_qs << true;
    QTest::newRow("ё in either case") << u"Ёж"_qs << u"ёж"_qs << true;
    QTest::newRow("Cyrillic and Latin capitals") << u"ТОМ"_qs << "TOM" << true;
    QTest::newRow("Cyrillic and Latin small") << u"том"_qs << "tom" << true;
    QTest::newRow("Cyrillic and Latin mixed case") << u"Васе"_qs << "Bace" << true;
    QTest::newRow("capital I and small l") << "Ivan" << "lvan" << true;
    // One letter equals two here, so nicks of different length can share a key.
    QTest::newRow("m and rn") << "mary" << "rnary" << true;
    QTest::newRow("O and zero") << "OLGA" << "0LGA" << true;
    QTest::newRow("another name") << "bob" << "bob2" << false;
    // Russian users type е for ё, and Ukrainian letters for Russian ones.
    QTest::newRow("ё and е") << u"Пётр"_qs << u"Петр"_qs << true;
    QTest::newRow("Ё and Е") << u"АЛЁНА"_qs << u"Алена"_qs << true;
    QTest::newRow("є and е") << u"Олєг"_qs << u"Олег"_qs << true;
    QTest::newRow("ґ and г") << u"Ґена"_qs << u"Гена"_qs << true;
    QTest::newRow("ї and і") << u"Їгор"_qs << u"Ігор"_qs << true;
    QTest::newRow("ў and у") << u"Ўля"_qs << u"Уля"_qs << true;
    // Punctuation and symbols are passed over; signs that take a letter's
    // shape read as it.
    QTest::newRow("! for l") << "a!ice" << "alice" << true;
    // Were | dropped like other signs, this would fold to "aice" and miss alice.
    QTest::newRow("| for l") << "a|ice" << "alice" << true;
    QTest::newRow("@ for a") << "@lice" << "alice" << true;
    QTest::newRow("a trailing dot") << "alice." << "alice" << true;
    QTest::newRow("I for l and a dot") << "aIice." << "alice" << true;
    QTest::newRow("an apostrophe") << "alice’" << "alice" << true;
    QTest::newRow("quotes") << u"«alice»"_qs << "alice" << true;
    QTest::newRow("a dash inside") << "ali-ce" << "alice" << true;
    QTest::newRow("an underscore") << "bob_2" << "bob2" << true;
    QTest::newRow("a digit stays") << "bob1" << "bob2" << false;
    // й stays apart from и, though ё and е are one above.
    QTest::newRow("й is not и") << u"Йод"_qs << u"Иод"_qs << false;
    // If each sign were dropped here, both keys would be empty and all such nicks would clash.
    QTest::newRow("signs alone are their own") << "..." << "---" << false;
}

void tst_Rules::nicksThatLookAlikeAreOne()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    QFETCH(bool, alike);
    // Rows hold Unicode for legibility; nickKey takes the bytes a client would send, hence the
    // conversion.
    QCOMPARE(server::nickKey(wire::toWindows1251(one)) == server::nickKey(wire::toWindows1251(other)), alike);
}

QTEST_GUILESS_MAIN(tst_Rules)
#include "tst_rules.moc"
