/*
 * Checks the wire layer without a network: text encoding, socket error numbers, chat line grammar,
 * the two ways of finding message ends, and TLS identities. Qt Test calls the private slots one
 * after another; a slot whose name ends in _data fills a table, and the slot of the same name then
 * runs once per row. The grammar tests compose and split bytes and compare the fields. The joining
 * tests find message ends by timing, the frame tests by a declared length. No state is shared
 * between slots, so a row or slot can be added without regard to order.
 */
#include "wire/codec.h"
#include "wire/framing.h"
#include "wire/grammar.h"
#include "wire/readjoiner.h"
#include "wire/socketerrors.h"
#include "wire/tlsidentity.h"

#include <QTest>
#include <QtEndian>
#include <QThread>

using namespace wire;

class tst_Wire : public QObject
{
    Q_OBJECT
private slots:
    void codecRoundTripsLatinAndCyrillic();
    void codecSurvivesEveryUpperByte();
    void socketErrorNumbers_data();
    void socketErrorNumbers();
    void chatLineFields_data();
    void chatLineFields();
    void composedMessagesReadBack_data();
    void composedMessagesReadBack();
    void messageStarts_data();
    void messageStarts();
    void readsCloseTogetherAreOneMessage();
    void framesCutAnywhereReadWhole_data();
    void framesCutAnywhereReadWhole();
    void overlongFramesAreToldAtOnce_data();
    void overlongFramesAreToldAtOnce();
    void selfMadeIdentities();
};

void tst_Wire::codecRoundTripsLatinAndCyrillic()
{
    // One byte per character is what makes the fixed positions below hold: "Hello, " takes bytes 0
    // to 6, so П is byte 7, and Ё is byte 15.
    const QString text = QStringLiteral("Hello, Привет! ЁёЙй №5");
    const QByteArray bytes = toWindows1251(text);
    QCOMPARE(bytes.size(), text.size());
    QCOMPARE(bytes.at(7), char(0xCF)); // П
    QCOMPARE(uchar(bytes.at(15)), uchar(0xA8)); // Ё
    QCOMPARE(fromWindows1251(bytes), text);
}


void tst_Wire::codecSurvivesEveryUpperByte()
{
    QByteArray all;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int b = 0; b <= 0xFF; ++b)
        all.append(char(b));
    const QString decoded = fromWindows1251(all);
    QCOMPARE(decoded.size(), 256);
    // Every byte that has a character comes back as itself.
    const QByteArray again = toWindows1251(decoded);
    for (int b = 0; b <= 0xFF; ++b) {
        // A byte that decodes to the replacement character has lost its value and cannot come
        // back, so it is passed over. It must still encode to one byte, or the positions after it
        // would shift.
        if (decoded.at(b) != QChar::ReplacementCharacter)
            QCOMPARE(uchar(again.at(b)), uchar(b));
    }
}


// The expected codes are Windows socket error numbers, which the program shows on this platform
// too.
void tst_Wire::socketErrorNumbers_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("code");
    QTest::newRow("refused") << int(QAbstractSocket::ConnectionRefusedError) << 10061;
    QTest::newRow("timed out") << int(QAbstractSocket::SocketTimeoutError) << 10060;
    QTest::newRow("host not found") << int(QAbstractSocket::HostNotFoundError) << 11001;
    // Qt has no separate error for a reset: a peer that closes and one that resets both arrive as
    // this value, and both become 10054.
    QTest::newRow("reset") << int(QAbstractSocket::RemoteHostClosedError) << 10054;
    QTest::newRow("network unreachable") << int(QAbstractSocket::NetworkError) << 10051;
    QTest::newRow("address in use") << int(QAbstractSocket::AddressInUseError) << 10048;
    QTest::newRow("access denied") << int(QAbstractSocket::SocketAccessError) << 10013;
}


void tst_Wire::socketErrorNumbers()
{
    QFETCH(int, error);
    QFETCH(int, code);
    // The table carries the error as a plain int, so it is cast back to the enumeration here.
    QCOMPARE(socketErrorCode(QAbstractSocket::SocketError(error)), code);
}


void tst_Wire::chatLineFields_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArrayList>("fields"); // recipient, label, label's nick, text; empty: no chat line
    // Only the first semicolon separates: the label is "ann 12:05>", and the second semicolon
    // stays in the text "hi; all".
    QTest::newRow("public") << QByteArray("#Mann 12:05>;hi; all") << QByteArrayList{"", "ann 12:05>", "ann", "hi; all"};
    QTest::newRow("public without a separator has an empty label")
        << QByteArray("#Mhello world") << QByteArrayList{"", "", "", "hello world"};
    // A private line has two separators that count: the first ends the recipient, the second ends
    // the label, and later ones belong to the text.
    QTest::newRow("private") << QByteArray("#Pbob;ann 12:05>;x;y") << QByteArrayList{"bob", "ann 12:05>", "ann", "x;y"};
    QTest::newRow("private without a label") << QByteArray("#Pbob;hello") << QByteArrayList{"bob", "", "", "hello"};
    // With no semicolon at all, "bob" is read as the text and not as the recipient.
    QTest::newRow("private without any separator") << QByteArray("#Pbob") << QByteArrayList{"", "", "", "bob"};
    QTest::newRow("a list is no chat line") << QByteArray("#Ua;b;") << QByteArrayList{};
    QTest::newRow("kinds are case-sensitive") << QByteArray("#mann;hi") << QByteArrayList{};
    QTest::newRow("too short") << QByteArray("#") << QByteArrayList{};
}

void tst_Wire::chatLineFields()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArrayList, fields);
    const std::optional<ChatLine> line = splitChatLine(message);
    // An empty expected list stands for a message that must be rejected; the early return below
    // then keeps the empty optional from being dereferenced.
    QCOMPARE(line.has_value(), !fields.isEmpty());
    if (!line)
        return;
    QCOMPARE(line->recipient, fields[0]);
    QCOMPARE(line->label, fields[1]);
    QCOMPARE(labelNick(line->label), fields[2]);
    QCOMPARE(line->text, fields[3]);
    // Composing the fields again gives the line as every reader reads it.
    QCOMPARE(splitChatLine(composeLine(*line))->text, line->text);
}

void tst_Wire::composedMessagesReadBack_data()
{
    QTest::addColumn<QByteArray>("recipient"); // empty: a public line
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("public") << QByteArray() << QByteArray("ann") << QByteArray("hi all");
    QTest::newRow("text with separators") << QByteArray() << QByteArray("ann") << QByteArray("a;b;;c");
    QTest::newRow("private") << QByteArray("bob") << QByteArray("ann") << QByteArray("x;y");
    QTest::newRow("Cyrillic") << wire::toWindows1251(u"Боря") << wire::toWindows1251(u"Аня") << wire::toWindows1251(u"привет");
    QTest::newRow("empty text") << QByteArray("bob") << QByteArray("ann") << QByteArray();
}

void tst_Wire::composedMessagesReadBack()
{
    // Whatever one end composes, the other reads back field for field.
    QFETCH(QByteArray, recipient);
    QFETCH(QByteArray, nick);
    QFETCH(QByteArray, text);
    const QByteArray label = composeLabel(nick, "12:05");
    // The label holds nick and time together, so the nick must come out again without the time.
    QCOMPARE(labelNick(label), nick);
    const QByteArray message = composeLine({!recipient.isEmpty(), recipient, label, text});
    const std::optional<ChatLine> line = splitChatLine(message);
    QVERIFY(line);
    QCOMPARE(line->isPrivate, !recipient.isEmpty());
    QCOMPARE(line->recipient, recipient);
    QCOMPARE(line->label, label);
    QCOMPARE(line->text, text);
    QCOMPARE(nickOfAnswer(composeNickAnswer(nick)).value(), nick);
    // A chat line must not pass for a nick answer, or the two kinds could be confused on arrival.
    QVERIFY(!nickOfAnswer(message));
    QByteArray list = userListStart();
    // The public rows have an empty recipient, so "carl" takes its place and the list has three
    // real names in every row.
    const QByteArrayList names{nick, recipient.isEmpty() ? QByteArray("carl") : recipient, QByteArray("dan")};
    for (const QByteArray &name : names)
        appendUserListName(list, name);
    QVERIFY(list.startsWith("#U"));
    // The two bytes of "#U" are cut off first, since the reader expects names only. The result
    // holds views rather than copies, so the list must stay alive and unchanged while they are
    // compared.
    const QList<QByteArrayView> read = userListNames(QByteArrayView(list).sliced(2));
    QCOMPARE(read.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(read[i], names[i]);
}

void tst_Wire::messageStarts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("at");
    QTest::newRow("none") << QByteArray("#Mann;C# and #1") << -1;
    // The search leaves out position 0; otherwise every ordinary message would seem to contain
    // another one.
    QTest::newRow("its own start does not count") << QByteArray("#Mann;hi") << -1;
    // The offset counts bytes from 0: "#Mann;" fills 0 to 5, x is 6, and the inner # is 7.
    QTest::newRow("a public line inside") << QByteArray("#Mann;x#MСервер;y") << 7;
    QTest::newRow("each kind") << QByteArray("#Mann;#N") << 6;
    QTest::newRow("a list inside") << QByteArray("#Mann;#Ufake;") << 6;
    // The first # at 6 is followed by another # and starts nothing; the one at 7 is followed by P
    // and does.
    QTest::newRow("a private line inside") << QByteArray("#Mann;##Pbob;") << 7;
    QTest::newRow("a lone # at the end") << QByteArray("#Mann;#") << -1;
}

void tst_Wire::messageStarts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, at);
    QCOMPARE(messageStartIn(bytes), qsizetype(at));
}

void tst_Wire::readsCloseTogetherAreOneMessage()
{
    // A generous pause, so the loaded machine's timing cannot blur the cases.
    ReadJoiner joiner(100, 10);
    QByteArrayList messages, oversized;
    connect(&joiner, &ReadJoiner::message, this, [&](const QByteArray &m) { messages.append(m); });
    connect(&joiner, &ReadJoiner::oversized, this, [&](const QByteArray &kind) { oversized.append(kind); });

    // The second read comes about 10 ms later, well inside the 100 ms pause, so both form one
    // message.
    joiner.add("#Ma;");
    QTest::qWait(10);
    joiner.add("bc");
    QTRY_COMPARE(messages, QByteArrayList{"#Ma;bc"});
    // A read after the pause is the next message, even when the loop was
    // too busy to notice the pause.
    joiner.add("#Mx");
    // Sleeping blocks the event loop, so no timer can fire meanwhile. The joiner has to notice at
    // the next add that the pause is over, and "#My" starts a message, so "#Mx" ends there.
    QThread::msleep(150);
    joiner.add("#My");
    QTRY_COMPARE(messages, (QByteArrayList{"#Ma;bc", "#Mx", "#My"}));
    // Too long: dropped whole, and said so.
    joiner.add("#M123456");
    // Eight bytes and three make 11, one over the limit of 10. The signal carries only the kind,
    // the first two bytes.
    joiner.add("789");
    QTRY_COMPARE(oversized, QByteArrayList{"#M"});
    joiner.add("#Mok");
    // Flushing delivers at once, without waiting for the pause, so the next check need not run the
    // event loop.
    joiner.flush();
    QCOMPARE(messages.last(), QByteArray("#Mok"));
    // The reader held up between two reads of one line: what does not
    // start a message goes on with it.
    joiner.add("#Mlo");
    QThread::msleep(150);
    joiner.add("ng");
    QTRY_COMPARE(messages.last(), QByteArray("#Mlong"));
    // Its pause passed, but the socket holds bytes not read yet: they say.
    bool waiting = true;
    // The callback answers true once and false from then on, so the first expiry of the pause must
    // hold the message back and a later one may release it.
    joiner.setMoreWaiting([&] { return std::exchange(waiting, false); });
    joiner.add("#Mhe");
    // Once the pause was over and the socket was asked, nothing went.
    QTRY_VERIFY(!waiting);
    QCOMPARE(messages.last(), QByteArray("#Mlong"));
    joiner.add("ld");
    QTRY_COMPARE(messages.last(), QByteArray("#Mheld"));
}

void tst_Wire::framesCutAnywhereReadWhole_data()
{
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QByteArrayList>("read"); // what comes out; "!" + kind for one dropped as too long
    QTest::newRow("one") << QByteArrayList{"#Mann 12:00>;hi"} << QByteArrayList{"#Mann 12:00>;hi"};
    QTest::newRow("several, a message start inside one")
        << QByteArrayList{"#Mann;a", "#Pbob;ann;#Mfake", "#U"} << QByteArrayList{"#Mann;a", "#Pbob;ann;#Mfake", "#U"};
    QTest::newRow("an empty one between") << QByteArrayList{"#Ma", "", "#Mb"} << QByteArrayList{"#Ma", "", "#Mb"};
    // The message is 42 bytes against a limit of 32: too long to keep, yet short enough to skip,
    // so "#Mb" after it is still read.
    QTest::newRow("one over the limit is dropped whole")
        << QByteArrayList{"#Ma", "#M" + QByteArray(40, 'x'), "#Mb"} << QByteArrayList{"#Ma", "!#M", "#Mb"};
    QTest::newRow("at the limit") << QByteArrayList{QByteArray(32, 'y')} << QByteArrayList{QByteArray(32, 'y')};
}

void tst_Wire::framesCutAnywhereReadWhole()
{
    QFETCH(QByteArrayList, messages);
    QFETCH(QByteArrayList, read);
    QByteArray stream;
    for (const QByteArray &message : messages)
        appendFrame(stream, message);
    // The stream in two reads, cut at every byte; and a byte at a time.
    const auto readAll = [](const QList<QByteArrayView> &reads) {
        // A fresh reader for every call keeps the state of one cut from leaking into the next.
        FrameReader reader(32);
        QByteArrayList out;
        for (const QByteArrayView bytes : reads) {
            for (const FrameReader::Piece &piece : reader.add(bytes))
                out.append(piece.oversized ? "!" + piece.bytes : piece.bytes);
        }
        return std::pair{out, reader.midFrame()};
    };
    // Both ends are included, so an empty read before or after the whole stream is tried as well,
    // and the cuts also fall inside the length headers.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        const auto [out, mid] = readAll({QByteArrayView(stream).first(cut), QByteArrayView(stream).sliced(cut)});
        QCOMPARE(out, read);
        QVERIFY(!mid);
    }
    QList<QByteArrayView> bytes;
    for (qsizetype i = 0; i < stream.size(); ++i)
        bytes.append(QByteArrayView(stream).sliced(i, 1));
    QCOMPARE(readAll(bytes).first, read);
    // Cut short: what came whole is read, the rest is no message.
    if (stream.size() > 1) {
        // Without its last byte the final frame stays unfinished. This holds only while no row
        // ends with an oversized message, which would be reported before its last byte.
        const auto [out, mid] = readAll({QByteArrayView(stream).first(stream.size() - 1)});
        QVERIFY(mid);
        QCOMPARE(out, read.mid(0, read.size() - 1));
    }
}

void tst_Wire::overlongFramesAreToldAtOnce_data()
{
    // A header that declares too much, and only the start of what it
    // declares: told at once, not when (if ever) the last byte comes.
    QTest::addColumn<quint32>("declared");
    QTest::addColumn<bool>("ends"); // the stream is given up rather than skipped
    QTest::newRow("one byte over") << quint32(33) << false;
    QTest::newRow("twice the limit") << quint32(64) << false;
    // The limit is 32, so 64 is the largest length still skipped; from 65 on the reader gives up
    // the stream.
    QTest::newRow("over twice the limit") << quint32(65) << true;
    QTest::newRow("2 GiB") << quint32(0x80000000u) << true;
    QTest::newRow("4 GiB") << quint32(0xffffffffu) << true;
}

void tst_Wire::overlongFramesAreToldAtOnce()
{
    QFETCH(quint32, declared);
    QFETCH(bool, ends);
    QByteArray header(4, Qt::Uninitialized);
    // The length header is four bytes, most significant first.
    qToBigEndian(declared, reinterpret_cast<uchar *>(header.data()));
    FrameReader reader(32);
    QVERIFY(reader.add(header).isEmpty());
    // One byte of the body is not enough to name the kind, so nothing is reported yet.
    QVERIFY(reader.add("#").isEmpty());
    const QList<FrameReader::Piece> told = reader.add("#Mxxxx");
    QCOMPARE(told.size(), 1);
    QVERIFY(told[0].oversized);
    // The kind is the first two body bytes, here the lone # from the read before and the # that
    // opens this one.
    QCOMPARE(told[0].bytes, QByteArray("##"));
    QCOMPARE(told[0].endsStream, ends);
    // What follows: skipped to the frame's end, or not read at all.
    QByteArray rest(qMin<qint64>(declared, 80) - 7, 'x');
    // Seven body bytes are already in, so for a declared 33 the filler is 26 bytes and the next
    // frame starts right at the boundary. The cap of 80 keeps the gigabyte rows from allocating
    // what they declare.
    rest += frame("#Mnext");
    const QList<FrameReader::Piece> after = reader.add(rest);
    if (ends) {
        QVERIFY(after.isEmpty());
        // A stream given up counts as being between frames, though the declared body never came
        // whole.
        QVERIFY(!reader.midFrame());
    } else {
        QCOMPARE(after.size(), 1);
        QCOMPARE(after[0].bytes, QByteArray("#Mnext"));
    }
}

void tst_Wire::selfMadeIdentities()
{
    QString problem;
    const std::optional<TlsIdentity> made = makeSelfSignedIdentity(QStringLiteral("vortenix-server"), &problem);
    QVERIFY2(made, qPrintable(problem));
    QVERIFY(!made->key.isNull());
    QCOMPARE(made->key.algorithm(), QSsl::Ec);
    QCOMPARE(made->certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"vortenix-server"});
    QVERIFY(made->certificate.expiryDate() > QDateTime::currentDateTimeUtc().addYears(9));

    // The fingerprint is the key's: a copy read back agrees, another key does not.
    const QByteArray digest = publicKeyDigest(made->certificate);
    QCOMPARE(digest.size(), 32);
    const std::optional<TlsIdentity> read = identityFromPem(made->key.toPem(), made->certificate.toPem(), &problem);
    QVERIFY2(read, qPrintable(problem));
    QCOMPARE(publicKeyDigest(read->certificate), digest);
    // The same name with a new key: the digests must differ, which shows that the name does not
    // decide them.
    const std::optional<TlsIdentity> other = makeSelfSignedIdentity(QStringLiteral("vortenix-server"), &problem);
    QVERIFY(other && publicKeyDigest(other->certificate) != digest);
    const QString text = fingerprintText(digest);
    QVERIFY(text.startsWith(QLatin1String("SHA256:")));
    // The prefix has 7 characters; 32 bytes are 256 bits, which at 6 bits a character need 43
    // Base64 characters without padding.
    QCOMPARE(text.size(), 7 + 43);
    QVERIFY(text.startsWith(shortFingerprint(digest)));

    // Broken input is said, not taken.
    const QByteArray keyPem = made->key.toPem();
    QVERIFY(!identityFromPem(keyPem.left(keyPem.size() / 2), made->certificate.toPem(), &problem));
    QVERIFY(!problem.isEmpty());
    QVERIFY(!identityFromPem(keyPem, "garbage", &problem));
    // Key and certificate are each well formed here, so only the comparison of the two can refuse
    // them.
    QVERIFY(!identityFromPem(other->key.toPem(), made->certificate.toPem(), &problem));
    QCOMPARE(problem, QStringLiteral("the key is not the certificate's"));
    QVERIFY(publicKeyDigest(QSslCertificate()).isEmpty());
}

// Supplies main with an application object, which the timers and waits above need. The moc file is
// included below because the class with Q_OBJECT is declared in this source and not in a header.
QTEST_MAIN(tst_Wire)
#include "tst_wire.moc"
