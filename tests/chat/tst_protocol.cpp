/*
 * Checks the chat protocol code with no window and no connection: outgoing bytes, the reading of
 * incoming messages, port texts, name order, pinned server keys, the wording of TLS failures and
 * the two filters for repeated lines. Most checks come in pairs, a _data method that fills a table
 * and a method of the same name that Qt Test runs for each row. Messages are Windows-1251 bytes,
 * so Cyrillic is encoded on the way in and decoded before outcomes are compared. The filters
 * remember earlier messages, so their rows are whole sequences whose order matters.
 */
#include "chat/connection.h"
#include "chat/keptlines.h"
#include "chat/roompast.h"
#include "chat/porttext.h"
#include "chat/protocol.h"
#include "chat/servertrust.h"
#include "chat/userorder.h"
#include "wire/codec.h"

#include <QRandomGenerator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace chat;

// Lets the port table hold this type in a column; an empty optional there stands for a refused
// text, which keeps a refusal apart from port 0.
Q_DECLARE_METATYPE(std::optional<quint16>)

namespace {

QByteArray cp1251(const QString &s)
{
    return wire::toWindows1251(s);
}

// One word for the outcome, so a table can say what a message did.
QString describe(const Incoming &incoming)
{
    // The count stands beside the joined names because no names and one empty name join to the
    // same text: "#U" gives users(0)[] and "#U;" gives users(1)[].
    if (auto u = std::get_if<ReplaceUsers>(&incoming))
        return QStringLiteral("users(%1)[%2]").arg(u->names.size()).arg(u->names.join(QLatin1Char('|')));
    // The line is still in wire bytes here; decoding it lets the table spell its expected outcomes
    // as ordinary text.
    if (auto l = std::get_if<ShowLine>(&incoming))
        return QStringLiteral("line[%1]").arg(wire::fromWindows1251(l->text));
    if (auto n = std::get_if<AnswerNick>(&incoming))
        return QStringLiteral("answer[%1]").arg(wire::fromWindows1251(n->reply));
    // Whatever has no branch above ends here, so a new kind of outcome would read as "ignore"
    // until it gets its own.
    return QStringLiteral("ignore");
}

} // namespace

// Qt Test runs the private slots in the order declared and pairs a table with its test by the
// _data suffix, so the two names must match. No slot relies on another: each makes its own
// filters, pins and files.
class tst_Protocol : public QObject
{
    Q_OBJECT
private slots:
    void keptLineCopiesAreLeftOut_data();
    void keptLineCopiesAreLeftOut();
    void theRoomsPastIsShownApartOnce_data();
    void theRoomsPastIsShownApartOnce();
    void outgoingBytes_data();
    void outgoingBytes();
    void incoming_data();
    void incoming();
    void hostileInputIsHandled();
    void randomInputIsHandled();
    void portText_data();
    void portText();
    void userOrderIgnoresCaseAndFollowsAlphabet();
    void pinnedServersFile_data();
    void pinnedServersFile();
    void serverTrust_data();
    void serverTrust();
    void trustDecisionKeepsItsFiles();
    void tlsFailuresAreToldInWords_data();
    void tlsFailuresAreToldInWords();
};

// The messages are built while the table is filled, so the rows already hold finished bytes and
// the test itself only compares.
void tst_Protocol::outgoingBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    // The layout is kind, nick, blank, time, ">;" and text. A ; inside the text goes out as it is,
    // which works because the reader splits a public line at the first ; only.
    QTest::newRow("public line") << publicMessage(u"user1", u"12:05", u"hi; all") << QByteArray("#Muser1 12:05>;hi; all");
    // The recipient comes first and is closed by its own ;, then the sender's header follows as in
    // a public line.
    QTest::newRow("private line") << privateMessage(u"user2", u"user1", u"09:07", u"hi")
                                  << QByteArray("#Puser2;user1 09:07>;hi");
    // Without a time the blank before > stays, so the header keeps its shape.
    QTest::newRow("before the first clock tick") << publicMessage(u"user1", u"", u"x") << QByteArray("#Muser1 >;x");
    QTest::newRow("nick answer") << nickAnswer(u"user1") << QByteArray("#Nuser1");
    QTest::newRow("empty nick answer") << nickAnswer(u"") << QByteArray("#N");
    // Nick and text are encoded apart from the ASCII around them, so the row fails if either
    // leaves in another encoding.
    QTest::newRow("cyrillic in windows-1251") << publicMessage(u"Вася", u"10:00", u"Привет")
                                              << "#M" + cp1251(QStringLiteral("Вася")) + " 10:00>;"
                                                     + cp1251(QStringLiteral("Привет"));
    // Two blanks are expected: one belongs to the nick, which is not trimmed, and one separates it
    // from the time.
    QTest::newRow("trailing space in nick kept") << publicMessage(u"nick ", u"10:00", u"a")
                                                 << QByteArray("#Mnick  10:00>;a");
}

void tst_Protocol::outgoingBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes, expected);
}

void tst_Protocol::incoming_data()
{
    QTest::addColumn<QByteArray>("message");
    // The reader's own nick: it goes into the answer to #N and decides whether a #P line is shown.
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("user list") << QByteArray("#Uuser1;user2;") << "me" << "users(2)[user1|user2]";
    // A name counts only once its ; has come, so a list cut short loses its last name instead of
    // showing part of it.
    QTest::newRow("text after last ; dropped") << QByteArray("#Uuser1;user2") << "me" << "users(1)[user1]";
    QTest::newRow("empty list") << QByteArray("#U") << "me" << "users(0)[]";
    QTest::newRow("lone ; is one empty name") << QByteArray("#U;") << "me" << "users(1)[]";
    QTest::newRow("same name twice") << QByteArray("#Ua;a;") << "me" << "users(2)[a|a]";
    QTest::newRow("public line") << QByteArray("#Muser1 12:05>;hello") << "me" << "line[user1 12:05>: hello]";
    // With no ; the header is empty and the whole body is the text, yet the ": " between them is
    // still put in.
    QTest::newRow("public without ;") << QByteArray("#Mhello") << "me" << "line[: hello]";
    QTest::newRow("only first ; separates") << QByteArray("#Muser1 12:05>;a;b") << "me"
                                            << "line[user1 12:05>: a;b]";
    // One call reads one message: a second kind marker further on is not looked for and stays part
    // of the text.
    QTest::newRow("two messages in one read") << QByteArray("#Mu>;hi#Ua;b;") << "me" << "line[u>: hi#Ua;b;]";
    QTest::newRow("nick request") << QByteArray("#N") << "user1" << "answer[#Nuser1]";
    // The body plays no part in the answer, so marks such as "#Nkept:7" in the tables below draw
    // the same reply as a bare "#N".
    QTest::newRow("nick request with body") << QByteArray("#Nwhatever") << "user1" << "answer[#Nuser1]";
    // The first field is matched against the reader's nick and dropped; the rest splits at its
    // next ; into header and text, with the private wording put between them.
    QTest::newRow("private to me") << QByteArray("#Pme;bob 10:00>;psst") << "me" << "line[bob 10:00> лично вам: psst]";
    // Here the recipient is bob, but the second field equals the reader's nick with no time after
    // it, so the line is shown to its sender.
    QTest::newRow("private from me (bare nick)") << QByteArray("#Pbob;me;hey") << "me" << "line[me лично вам: hey]";
    QTest::newRow("private to others") << QByteArray("#Pbob;ann 10:00>;psst") << "me" << "ignore";
    QTest::newRow("private nick compared exactly") << QByteArray("#PMe;bob>;x") << "me" << "ignore";
    QTest::newRow("private text keeps ;") << QByteArray("#Pme;bob>;a;b") << "me" << "line[bob> лично вам: a;b]";
    QTest::newRow("lower-case kind") << QByteArray("#mhello") << "me" << "ignore";
    // Shorter than the two bytes that name a kind, so it must be turned away before the second one
    // is read.
    QTest::newRow("one character") << QByteArray("#") << "me" << "ignore";
    QTest::newRow("unknown kind") << QByteArray("#Xabc") << "me" << "ignore";
    QTest::newRow("cyrillic") << "#M" + cp1251(QStringLiteral("Вася>;Привет")) << "me" << "line[Вася>: Привет]";
}

void tst_Protocol::incoming()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, nick);
    QFETCH(QString, outcome);
    QCOMPARE(describe(interpret(message, nick)), outcome);
}

void tst_Protocol::hostileInputIsHandled()
{
    const QByteArray huge = "#Mx;" + QByteArray(1 << 20, 'a');
    // The text is the header "x", the two characters ": " and 1048576 letters, so 1048579 bytes.
    // std::get throws if the outcome is of another kind, which fails the test as well.
    QCOMPARE(std::get<ShowLine>(interpret(huge, u"me")).text.size(), (1 << 20) + 3);

    QByteArray many = "#U";
    for (int i = 0; i < 100000; ++i)
        many += "u" + QByteArray::number(i) + ';';
    QCOMPARE(std::get<ReplaceUsers>(interpret(many, u"me")).names.size(), 100000);

    // The length is given because a literal alone would end at the first zero byte. Nine bytes go
    // in; #M and ; go out and ": " comes in, which leaves eight with both zeros kept.
    const QByteArray nul("#Ma\0b;c\0d", 9);
    QCOMPARE(std::get<ShowLine>(interpret(nul, u"me")).text, QByteArray("a\0b: c\0d", 8));

    // All 128 bytes of the upper half, of which Windows-1251 leaves one unassigned. Only the kind
    // of outcome is checked, first with them as text and then as a user name.
    QByteArray upper = "#M";
    for (int b = 0x80; b <= 0xFF; ++b)
        upper.append(char(b));
    QVERIFY(std::holds_alternative<ShowLine>(interpret(upper, u"me")));
    QVERIFY(std::holds_alternative<ReplaceUsers>(interpret("#U" + upper.mid(2) + ';', u"me")));
}

// The generator starts from a fixed seed, so each run sees the same 20000 messages and a failure
// can be repeated.
void tst_Protocol::randomInputIsHandled()
{
    // Whatever arrives, the outcome follows from the first two bytes alone.
    QRandomGenerator random(1251);
    const QByteArray kinds[] = {"#U", "#M", "#N", "#P", "#X", "#m", ";", ""};
    for (int i = 0; i < 20000; ++i) {
        QByteArray message = kinds[random.bounded(8)];
        const int length = random.bounded(64);
        // About one byte in four is a ;, so that lists and headers of many shapes turn up even in
        // short messages.
        for (int j = 0; j < length; ++j)
            message.append(random.bounded(4) == 0 ? ';' : char(random.bounded(256)));
        const Incoming outcome = interpret(message, u"me");
        // Read from the finished message and not from the table of kinds: after ";" or an empty
        // start the random bytes fill the first two places, and the message may also be shorter
        // than two bytes.
        const QByteArray kind = message.left(2);
        // Each ; closes one name and the rest is dropped, so the two counts agree. A #P message
        // passes through the branches unchecked, since its outcome also depends on the nicks in
        // it.
        if (kind == "#U")
            QCOMPARE(std::get<ReplaceUsers>(outcome).names.size(), message.count(';'));
        else if (kind == "#M")
            QVERIFY(std::holds_alternative<ShowLine>(outcome));
        else if (kind == "#N")
            QCOMPARE(std::get<AnswerNick>(outcome).reply, QByteArray("#Nme"));
        else if (kind != "#P")
            QVERIFY(std::holds_alternative<Ignore>(outcome));
    }
}

void tst_Protocol::portText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<quint16>>("port");
    QTest::newRow("decimal") << "5000" << std::optional<quint16>(5000);
    QTest::newRow("leading blanks") << "  5000" << std::optional<quint16>(5000);
    QTest::newRow("plus sign") << "+80" << std::optional<quint16>(80);
    // As a 32-bit integer -1 is $FFFFFFFF, and its low 16 bits are 65535.
    QTest::newRow("negative takes low bits") << "-1" << std::optional<quint16>(65535);
    QTest::newRow("dollar hex") << "$1F40" << std::optional<quint16>(8000);
    QTest::newRow("0x hex") << "0x1f40" << std::optional<quint16>(8000);
    // 70000 - 65536 = 4464: the value is cut to 16 bits, not refused.
    QTest::newRow("above 65535 wraps") << "70000" << std::optional<quint16>(4464);
    QTest::newRow("largest integer") << "2147483647" << std::optional<quint16>(65535);
    // Hex may fill all 32 bits, although the same value written in decimal would be over the
    // limit.
    QTest::newRow("hex all bits") << "$FFFFFFFF" << std::optional<quint16>(65535);
    // Blanks are skipped before the number only; after it they count as a wrong character.
    QTest::newRow("trailing blank refused") << "5000 " << std::optional<quint16>();
    QTest::newRow("empty refused") << "" << std::optional<quint16>();
    QTest::newRow("letters refused") << "port" << std::optional<quint16>();
    // One above the largest signed 32-bit value. The range is checked before the cut to 16 bits,
    // which would have turned this into port 0.
    QTest::newRow("integer overflow refused") << "2147483648" << std::optional<quint16>();
    QTest::newRow("hex without digits refused") << "$" << std::optional<quint16>();
    QTest::newRow("hex digit in decimal refused") << "12a" << std::optional<quint16>();
    // Unicode counts these as digits too, so a test by character class would let them in; only 0
    // to 9 are taken.
    QTest::newRow("arabic-indic digits refused") << QStringLiteral("٥٠") << std::optional<quint16>();
}

void tst_Protocol::portText()
{
    QFETCH(QString, text);
    QFETCH(std::optional<quint16>, port);
    QCOMPARE(parsePortText(text), port);
}

void tst_Protocol::userOrderIgnoresCaseAndFollowsAlphabet()
{
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    // Comparing by character code would fail here: ё has a code after я but belongs beside Е, and
    // small б comes after every capital but belongs with Б.
    const QStringList names = {QStringLiteral("яна"), QStringLiteral("Борис"), QStringLiteral("zed"),
                               QStringLiteral("Alice"), QStringLiteral("бэла"), QStringLiteral("ёж"),
                               QStringLiteral("Евгений"), QStringLiteral("bob"), QStringLiteral("Жора")};
    // Russian collation puts its own script first.
    const QStringList expected = {QStringLiteral("Борис"), QStringLiteral("бэла"), QStringLiteral("Евгений"),
                                  QStringLiteral("ёж"), QStringLiteral("Жора"), QStringLiteral("яна"),
                                  QStringLiteral("Alice"), QStringLiteral("bob"), QStringLiteral("zed")};
    QCOMPARE(sortedUserNames(names, ru), expected);
    // The C locale of a bare CI machine sorts the same way.
    QCOMPARE(sortedUserNames(names, QLocale::c()), expected);
    // Names equal but for case keep their arrival order.
    QCOMPARE(sortedUserNames({QStringLiteral("b"), QStringLiteral("A"), QStringLiteral("a")}, ru),
             (QStringList{QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("b")}));
}

namespace {
// Two fingerprints of full length that differ after the prefix. The file rows below spell them out
// again, because those rows are raw bytes.
const QString keyA = QStringLiteral("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
const QString keyB = QStringLiteral("SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
} // namespace

void tst_Protocol::pinnedServersFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("pins"); // -1: refused
    QTest::newRow("empty") << QByteArray() << 0;
    // One pin a line: the place as host and port, a blank, then the fingerprint.
    QTest::newRow("two lines") << QByteArray("10.0.0.5:5001 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nchat.office:5001 SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n") << 2;
    QTest::newRow("CR LF and blank lines") << QByteArray("10.0.0.5:5001 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n") << 1;
    // Refused rather than kept as a shorter pin, which could never match the key a server shows.
    QTest::newRow("cut in a fingerprint") << QByteArray("10.0.0.5:5001 SHA256:AAAAAAAAAAAAAAAAAAAAAAA") << -1;
    QTest::newRow("no fingerprint") << QByteArray("10.0.0.5:5001\n") << -1;
    QTest::newRow("no port") << QByteArray("10.0.0.5 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n") << -1;
    // One bad line refuses the whole file: the result is -1, not the single pin of the good line.
    QTest::newRow("a good line after a bad one") << QByteArray("garbage\n10.0.0.5:5001 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n") << -1;
}

void tst_Protocol::pinnedServersFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, pins);
    QString problem;
    const std::optional<PinnedServers> parsed = PinnedServers::parse(text, &problem);
    QCOMPARE(parsed ? int(parsed->pins().size()) : -1, pins);
    // The problem text is filled exactly when the file is refused; a file with no pins is accepted
    // and leaves it empty.
    QCOMPARE(problem.isEmpty(), pins >= 0);
    if (parsed) {
        // Written back, it reads the same.
        QString again;
        // The written forms are compared, not the input, since CR LF and blank lines need not come
        // back as they were.
        QCOMPARE(PinnedServers::parse(parsed->serialized(), &again)->serialized(), parsed->serialized());
    }
}

void tst_Protocol::serverTrust_data()
{
    QTest::addColumn<bool>("vouched");
    QTest::addColumn<QString>("office"); // the office's pin for the place, "" for none
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("seen");
    QTest::addColumn<int>("trust");
    // The outcomes travel through the table as plain integers, so the enum needs no registration
    // as a column type.
    const int trusted = int(ServerTrust::Trusted);
    const int ask = int(ServerTrust::FirstMeeting);
    const int changed = int(ServerTrust::KeyChanged);
    QTest::newRow("first meeting") << false << "" << "" << keyA << ask;
    QTest::newRow("pinned by the user") << false << "" << keyA << keyA << trusted;
    QTest::newRow("the user's pin differs") << false << "" << keyB << keyA << changed;
    QTest::newRow("pinned by the office") << false << keyA << "" << keyA << trusted;
    QTest::newRow("the office's pin differs") << false << keyB << "" << keyA << changed;
    // The user's pin matches the key seen, and still the answer is KeyChanged: when the office has
    // a pin for the place, the user's is not asked.
    QTest::newRow("the office's pin wins over the user's") << false << keyB << keyA << keyA << changed;
    // Neither side has a pin, as in the first meeting above; the vouching alone turns the question
    // into trust.
    QTest::newRow("vouched for by the system's CAs") << true << "" << "" << keyA << trusted;
}

void tst_Protocol::serverTrust()
{
    QFETCH(bool, vouched);
    QFETCH(QString, office);
    QFETCH(QString, user);
    QFETCH(QString, seen);
    QFETCH(int, trust);
    PinnedServers officePins;
    PinnedServers userPins;
    if (!office.isEmpty())
        officePins.pin(QStringLiteral("10.0.0.5:5001"), office);
    if (!user.isEmpty())
        userPins.pin(QStringLiteral("10.0.0.5:5001"), user);
    // Another place's pin never counts.
    userPins.pin(QStringLiteral("10.0.0.6:5001"), keyB);
    // The address comes with a leading blank while the pins are stored without one. serverPlace
    // has to drop it, or the rows with a pin would come out as first meetings.
    QCOMPARE(int(judgeServerKey(vouched, serverPlace(QStringLiteral(" 10.0.0.5"), 5001), seen, officePins, userPins)), trust);
}

// One story told over the same two files: each step builds on what the last one left there, so the
// steps can't be reordered. The questions asked are collected to show when the user is left alone.
void tst_Protocol::trustDecisionKeepsItsFiles()
{
    QTemporaryDir dir;
    // Only paths so far. The first calls find neither file, and a missing file has to count as one
    // without pins.
    const QString user = dir.filePath(QStringLiteral("servers.dat"));
    const QString office = dir.filePath(QStringLiteral("office.dat"));
    const QString where = QStringLiteral("10.0.0.5:5001");
    QStringList asked;
    const auto answer = [&](bool yes) {
        return [&asked, yes](const QString &question) {
            asked.append(question);
            return yes;
        };
    };
    QString problem;
    // No: nothing written, nothing to tell.
    QVERIFY(!trustServerKey(where, keyA, false, user, office, answer(false), &problem));
    QVERIFY(problem.isEmpty() && !QFile::exists(user));
    // Yes: pinned, and trusted without a question from then on.
    QVERIFY(trustServerKey(where, keyA, false, user, office, answer(true), &problem));
    // The reply would be no, so success means the pin on disk decided and nobody was asked.
    QVERIFY(trustServerKey(where, keyA, false, user, office, answer(false), &problem));
    // One question for the refusal and one for the consent; the third call added none.
    QCOMPARE(asked.size(), 2);
    // Another key: refused, said, the pin kept.
    QVERIFY(!trustServerKey(where, keyB, false, user, office, answer(true), &problem));
    // The reply would have been yes, but a changed key is refused without asking. The text names
    // both keys, the pinned one and the one now shown.
    QVERIFY(problem.contains(keyA) && problem.contains(keyB));
    QCOMPARE(asked.size(), 2);
    // A damaged office file: said, nothing asked.
    QFile damaged(office);
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("10.0.0.5:5001 SHA256:cut");
    // Closing writes out the buffered bytes before the next call opens the same path.
    damaged.close();
    // The text of the changed key is still in there and has to go, so that the check below sees
    // only what this call says.
    problem.clear();
    // A place with no pin and a willing user would normally end in trust. The damaged line
    // concerns another place, yet it stops this one too.
    QVERIFY(!trustServerKey(QStringLiteral("10.0.0.6:5001"), keyA, false, user, office, answer(true), &problem));
    QVERIFY(problem.contains(QLatin1String("office.dat")));
    QCOMPARE(asked.size(), 2);
}

void tst_Protocol::tlsFailuresAreToldInWords_data()
{
    // Qt's texts as its OpenSSL back end words them.
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("reason");
    const auto handshake = int(QAbstractSocket::SslHandshakeFailedError);
    // The rows share one error number and differ only in the words after it, so the reason has to
    // be found by those words.
    const QString prefix = QStringLiteral("Error during SSL handshake: error:0A00010B:SSL routines::");
    QTest::newRow("closed by the server") << int(QAbstractSocket::RemoteHostClosedError)
                                          << QStringLiteral("The remote host closed the connection")
                                          << QStringLiteral("сервер закрыл соединение во время согласования шифрования");
    // A connection cut in mid-handshake arrives as an internal TLS error, but the user is told the
    // same as for a plain close.
    QTest::newRow("cut short") << int(QAbstractSocket::SslInternalError)
                               << QStringLiteral("error:0A000126:SSL routines::unexpected eof while reading")
                               << QStringLiteral("сервер закрыл соединение во время согласования шифрования");
    QTest::newRow("no answer") << int(QAbstractSocket::SocketTimeoutError) << QStringLiteral("Socket operation timed out")
                               << QStringLiteral("сервер не закончил согласование шифрования вовремя");
    const QString plain = QStringLiteral(
        "сервер ответил без шифрования: на этом порту, видимо, принимают незашифрованные подключения");
    // Plain bytes read as a TLS record put nonsense into its version and length fields, hence two
    // different errors for one cause.
    QTest::newRow("a plain server") << handshake << prefix + QStringLiteral("wrong version number") << plain;
    QTest::newRow("a plain server, long") << handshake << prefix + QStringLiteral("packet length too long") << plain;
    QTest::newRow("an old server") << handshake << prefix + QStringLiteral("unsupported protocol")
                                   << QStringLiteral("сервер не поддерживает TLS 1.3");
    // Above, this side turned the server's version down; here the server sent the alert. The
    // reason told is the same.
    QTest::newRow("an old server's alert") << handshake << prefix + QStringLiteral("tlsv1 alert protocol version")
                                           << QStringLiteral("сервер не поддерживает TLS 1.3");
    QTest::newRow("our certificate refused") << handshake << prefix + QStringLiteral("sslv3 alert bad certificate")
                                             << QStringLiteral("сертификат не принят");
    QTest::newRow("nothing in common") << handshake << prefix + QStringLiteral("sslv3 alert handshake failure")
                                       << QStringLiteral("клиент и сервер не договорились о способе шифрования");
    // Wording that isn't recognised is passed on in full, prefix included, so the detail isn't
    // lost.
    QTest::newRow("unknown") << handshake << prefix + QStringLiteral("something new")
                             << QStringLiteral("ошибка согласования шифрования (%1)").arg(prefix + QStringLiteral("something new"));
}

void tst_Protocol::tlsFailuresAreToldInWords()
{
    QFETCH(int, error);
    QFETCH(QString, detail);
    QFETCH(QString, reason);
    QCOMPARE(chat::tlsFailureReason(QAbstractSocket::SocketError(error), detail), reason);
}

void tst_Protocol::keptLineCopiesAreLeftOut_data()
{
    // Each message as it comes, and whether the window handles it.
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QList<bool>>("taken");
    QTest::newRow("first time, all shown")
        << QByteArrayList{"#N", "#Nkept:7", "#Pann;bob 09:00>;a", "#Nkept:8", "#Pann;bob 09:01>;b", "#N"}
        << QList<bool>{true, true, true, true, true, true};
    // After the second "#Nkept:7" the private line is a copy and gets false, while the mark itself
    // stays true because it still needs its nick answer. Number 8 is new, so its line is shown.
    QTest::newRow("again after a lost answer: the copies go, their questions are answered")
        << QByteArrayList{"#Nkept:7", "#Pann;bob 09:00>;a", "#N", "#Nkept:7", "#Pann;bob 09:00>;a", "#Nkept:8",
                          "#Pann;bob 09:01>;b"}
        << QList<bool>{true, true, true, true, false, true, true};
    // The user list comes between the number and the private line and uses the number up, so the
    // line counts as live although 7 was seen before.
    QTest::newRow("only the line right after the number")
        << QByteArrayList{"#Nkept:7", "#Pann;bob 09:00>;a", "#Nkept:7", "#U;ann;", "#Pann;bob 09:00>;live"}
        << QList<bool>{true, true, true, true, true};
    // Nothing is remembered for "x", so the same line is shown both times.
    QTest::newRow("a number that is no number")
        << QByteArrayList{"#Nkept:x", "#Pann;bob 09:00>;a", "#Nkept:x", "#Pann;bob 09:00>;a"}
        << QList<bool>{true, true, true, true};
}

void tst_Protocol::keptLineCopiesAreLeftOut()
{
    QFETCH(QByteArrayList, messages);
    QFETCH(QList<bool>, taken);
    // One filter serves the whole row, since it has to remember numbers across messages; the next
    // row starts with a fresh one.
    chat::KeptLines kept;
    QList<bool> got;
    for (const QByteArray &message : messages)
        got.append(kept.take(message));
    QCOMPARE(got, taken);
}

void tst_Protocol::theRoomsPastIsShownApartOnce_data()
{
    // Each message as the client takes it: a = as ever, h = the first line
    // of the past (its heading before it), p = a line of the past, c = a
    // copy left out; and after the last, how many the replay showed.
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QByteArray>("taken");
    QTest::addColumn<int>("ended");
    // Letter by letter: mark a, first line h, mark a, second line p, the bare "#N" a, and the live
    // line a again. Two lines of the past were shown.
    QTest::newRow("a replay, then a live line")
        << QByteArrayList{"#Nsaid:4:2", "#Mbob 09:00>;a", "#Nsaid:5:2", "#Mbob 09:01>;b", "#N", "#Mbob 09:02>;c"}
        << QByteArray("ahapaa") << 2;
    QTest::newRow("given again after a lost answer")
        << QByteArrayList{"#Nsaid:4:1", "#Mbob 09:00>;a", "#N", "#Nsaid:4:2", "#Mbob 09:00>;a", "#Nsaid:5:2",
                          "#Mbob 09:01>;b", "#N"}
        << QByteArray("ahaacaha") << 1;
    // "hello" was first shown without any mark, so no number can give it away; it is recognised by
    // its content. "next" has the same sender and time but another text, and is shown as past.
    QTest::newRow("shown live before the server died")
        << QByteArrayList{"#Mbob 12:00>;hello", "#Nsaid:9:2", "#Mbob 12:00>;hello", "#Nsaid:10:2", "#Mbob 12:00>;next",
                          "#N"}
        << QByteArray("aacaha") << 1;
    // One mark has a letter for its number and the other lacks its second number; the lines after
    // them are taken as ordinary.
    QTest::newRow("a mark with no number is no mark")
        << QByteArrayList{"#Nsaid:x:1", "#Mbob 09:00>;a", "#Nsaid:3", "#Mbob 09:00>;b"} << QByteArray("aaaa") << 0;
    QTest::newRow("a private line after a mark is no past")
        << QByteArrayList{"#Nsaid:4:1", "#Pann;bob 09:00>;a", "#N"} << QByteArray("aaa") << 0;
}

void tst_Protocol::theRoomsPastIsShownApartOnce()
{
    QFETCH(QByteArrayList, messages);
    QFETCH(QByteArray, taken);
    QFETCH(int, ended);
    chat::RoomPast past;
    QByteArray got;
    int endedWith = 0;
    for (const QByteArray &message : messages) {
        const chat::RoomPast::Is is = past.take(message);
        got += is == chat::RoomPast::Is::Heading ? 'h' : is == chat::RoomPast::Is::Past ? 'p'
               : is == chat::RoomPast::Is::Copy  ? 'c'
                                                 : 'a';
        // Zero means there is nothing to report, and it must not overwrite a count that an earlier
        // message brought.
        if (const int n = past.takeEnded())
            endedWith = n;
        // Plays the window's part: a line passed as ordinary is reported back as shown. Without
        // that report the "hello" row would get h in place of c.
        const chat::Incoming incoming = chat::interpret(message, u"ann");
        if (const auto *line = std::get_if<chat::ShowLine>(&incoming); line && is == chat::RoomPast::Is::AsEver)
            past.shownLive(*line);
    }
    QCOMPARE(got, taken);
    QCOMPARE(endedWith, ended);
    // Checks the Russian plural along the way: 2 takes its own form, while 21 takes the same form
    // as 1. Rows that showed nothing of the past try 21.
    QCOMPARE(chat::pastHeading(ended > 0 ? ended : 21), ended == 2 ? QStringLiteral("— пока вас не было — 2 сообщения")
                                                      : ended == 1 ? QStringLiteral("— пока вас не было — 1 сообщение")
                                                                   : QStringLiteral("— пока вас не было — 21 сообщение"));
}

// Runs under QCoreApplication, so no display is needed. The .moc file is included below because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Protocol)
#include "tst_protocol.moc"
