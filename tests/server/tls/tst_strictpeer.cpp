// The server's TLS as a strict peer meets it: records the test makes
// itself after OpenSSL's handshake, and the alerts the server answers with.

#include "server/chatserver.h"
#include "server/loop/epolldispatcher.h"
#include "wire/codec.h"

#include "../../support/recordpeer.h"

#include <QTest>
#include <QtEndian>

#include "wire/framing.h"

namespace {

// Acts as a TLS client that makes its own records once OpenSSL has done the handshake, and checks
// the alerts, key updates and text the server answers with. A test opens a ChatServer through
// serveBoth, connects a RecordPeer to its TLS port and, where the session should come up, waits
// for the server's #N before sending. RecordPeer gathers what arrives in received, alerts and
// events, which the checks read. Two tests add a plain Peer to act as another user in the same
// chat.
bool serveBoth(server::ChatServer &chat)
{
    // Static, so the identity is made at the first call and shared by the later servers.
    static const wire::TlsIdentity key = madeIdentity();
    // The identity is set before listenTls, and && stops at the first failure. Port 0 lets the
    // system pick a free port, so the tests ask the server for the number.
    return chat.setTlsIdentity(key.key, key.certificate) && chat.listen(QHostAddress::LocalHost, 0)
           && chat.listenTls(QHostAddress::LocalHost, 0);
}

bool heard(const QByteArray &received, const QByteArray &what)
{
    return received.contains(what);
}

} // namespace

class tst_StrictPeer : public QObject
{
    Q_OBJECT
private slots:
    void brokenRecordsAreToldByTheirAlert_data();
    void brokenRecordsAreToldByTheirAlert();
    void failedHandshakesAreToldByTheirAlert_data();
    void failedHandshakesAreToldByTheirAlert();
    void goodbyeIsAnsweredAndTheUserLeavesAtOnce();
    void keyUpdateAskedIsAnsweredBeforeARefusal();
    void serverMovesToItsNextKeyOnItsOwn();
    void overlongFrameIsToldAtOnce_data();
    void overlongFrameIsToldAtOnce();
};

void tst_StrictPeer::brokenRecordsAreToldByTheirAlert_data()
{
    QTest::addColumn<int>("type");         // inner type; -1: raw bytes
    QTest::addColumn<QByteArray>("content"); // or the raw record
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<int>("alert");
    QTest::newRow("tampered with") << int(RecordPeer::ApplicationData) << QByteArray("#Nmallory") << true
                                   << int(RecordPeer::BadRecordMac);
    QTest::newRow("inner plaintext of 2^14 + 1 bytes")
        << int(RecordPeer::ApplicationData) << QByteArray(16385, 'x') << false << int(RecordPeer::RecordOverflow);
    // The length bytes 41 01 give 16641, one over 16640. The body was never sealed, so the
    // overflow alert shows that the length is judged before decryption is tried.
    QTest::newRow("sealed record over 2^14 + 256")
        << -1 << (QByteArray("\x17\x03\x03\x41\x01", 5) + QByteArray(16641, 'x')) << false
        << int(RecordPeer::RecordOverflow);
    // TLS 1.3 finds the inner type by skipping zeros from the end. Type 0 with three bytes of
    // padding is nothing but zeros, so no type is found.
    QTest::newRow("no type, padding alone") << 0 << QByteArray() << false << int(RecordPeer::UnexpectedMessage);
    QTest::newRow("a handshake message that is no key update")
        << int(RecordPeer::HandshakeRecord) << QByteArray("\x01\x00\x00\x00", 4) << false
        << int(RecordPeer::UnexpectedMessage);
    // 0x18 is the key update and its one byte may be 0 or 1; the form is right and the value is
    // not, hence a different alert from the next row.
    QTest::newRow("a key update that asks for 2")
        << int(RecordPeer::HandshakeRecord) << QByteArray("\x18\x00\x00\x01\x02", 5) << false
        << int(RecordPeer::IllegalParameter);
    QTest::newRow("a key update of the wrong length")
        << int(RecordPeer::HandshakeRecord) << QByteArray("\x18\x00\x00\x02\x00\x00", 6) << false
        << int(RecordPeer::DecodeError);
    QTest::newRow("an alert of three bytes") << int(RecordPeer::AlertRecord) << QByteArray("\x02\x0a\x00", 3) << false
                                             << int(RecordPeer::DecodeError);
    QTest::newRow("an unsealed record after the handshake")
        << -1 << QByteArray("\x16\x03\x03\x00\x01\x00", 6) << false << int(RecordPeer::UnexpectedMessage);
    QTest::newRow("an inner type TLS does not have") << 99 << QByteArray("x") << false
                                                     << int(RecordPeer::UnexpectedMessage);
}

void tst_StrictPeer::brokenRecordsAreToldByTheirAlert()
{
    QFETCH(int, type);
    QFETCH(QByteArray, content);
    QFETCH(bool, tamper);
    QFETCH(int, alert);
    server::ChatServer chat;
    QVERIFY(serveBoth(chat));
    RecordPeer peer;
    QVERIFY(peer.handshake(chat.tlsPort()));
    QVERIFY(peer.read([&] { return heard(peer.received, "#N"); }) || heard(peer.received, "#N"));
    // A raw record goes out as it stands. Otherwise the content is sealed, and only type 0 gets
    // the three bytes of padding.
    if (type < 0)
        peer.sendRaw(content);
    else
        peer.send(std::uint8_t(type), content, type == 0 ? 3 : 0, tamper);
    QVERIFY(peer.readToEnd());
    QCOMPARE(peer.alerts, std::vector<int>{alert});
    LOOP_COMPARE(chat.clientCount(), 0);
}

void tst_StrictPeer::failedHandshakesAreToldByTheirAlert_data()
{
    QTest::addColumn<int>("maxVersion");
    QTest::addColumn<QByteArray>("suites");
    QTest::addColumn<int>("alert");
    QTest::newRow("TLS 1.2 at most") << int(TLS1_2_VERSION) << QByteArray() << int(RecordPeer::ProtocolVersion);
    QTest::newRow("no suite in common") << int(TLS1_3_VERSION) << QByteArray("TLS_AES_128_CCM_8_SHA256")
                                        << int(RecordPeer::HandshakeFailure);
}

void tst_StrictPeer::failedHandshakesAreToldByTheirAlert()
{
    QFETCH(int, maxVersion);
    QFETCH(QByteArray, suites);
    QFETCH(int, alert);
    server::ChatServer chat;
    QVERIFY(serveBoth(chat));
    RecordPeer peer;
    RecordPeer::Offer offer;
    offer.maxVersion = maxVersion;
    // An empty column keeps the suites Offer starts with, so the version is the one thing changed
    // in that row.
    if (!suites.isEmpty())
        offer.suites = suites.constData();
    QVERIFY(!peer.handshake(chat.tlsPort(), offer));
    QCOMPARE(peer.alerts, std::vector<int>{alert});
}

void tst_StrictPeer::goodbyeIsAnsweredAndTheUserLeavesAtOnce()
{
    // The TCP connection stays open on the peer's side: the nick must go
    // with the goodbye, not with the stream.
    server::ChatServer chat;
    QVERIFY(serveBoth(chat));
    Peer reader("127.0.31.1");
    QVERIFY(reader.join(chat.port(), "reader"));
    RecordPeer peer("127.0.31.2");
    QVERIFY(peer.handshake(chat.tlsPort()));
    peer.read([&] { return heard(peer.received, "#N"); });
    peer.send(RecordPeer::ApplicationData, "#Nleaver");
    // Seen by the other user first, or the absence checked at the end would prove nothing.
    LOOP_VERIFY(reader.received.join().contains("leaver"));
    // Level 1 and description 0: a close_notify.
    peer.send(RecordPeer::AlertRecord, QByteArrayView("\x01\x00", 2));
    QVERIFY(peer.readToEnd());
    QCOMPARE(peer.alerts, std::vector<int>{RecordPeer::CloseNotify});
    LOOP_VERIFY(reader.received.last().startsWith("#U") && !reader.received.last().contains("leaver"));
}

void tst_StrictPeer::keyUpdateAskedIsAnsweredBeforeARefusal()
{
    // Over its record budget in the same read as its request for the
    // server's next key: the refusal is application data, and may only
    // follow the key update (RFC 8446, 4.6.3).
    server::ChatServer::Options options;
    // The key update and the five records after it make six at once, over a burst of three
    // refilled at one a second.
    options.recordBurst = 3;
    options.recordsPerSecond = 1;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat));
    RecordPeer peer;
    QVERIFY(peer.handshake(chat.tlsPort()));
    peer.read([&] { return heard(peer.received, "#N"); });
    // Events before this point belong to the handshake and greeting; the order is judged from here
    // on.
    const qsizetype before = peer.events.size();
    peer.updateKey(true);
    for (int i = 0; i < 5; ++i)
        peer.send(RecordPeer::ApplicationData, "x");
    peer.readToEnd();
    QVERIFY2(peer.received.contains(wire::toWindows1251(u"шифрованных записей")), peer.received.constData());
    const QByteArray after = peer.events.mid(before);
    // K marks a key update; it must be the first event since the request, ahead of the refusal.
    QVERIFY2(after.startsWith('K'), after.constData());
}

void tst_StrictPeer::serverMovesToItsNextKeyOnItsOwn()
{
    // A limit of four records a key, crossed several times: OpenSSL, which
    // reads them, follows each update or fails the record after it.
    server::ChatServer::Options options;
    options.tlsRecordsPerKey = 4;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat));
    Peer poster("127.0.32.1");
    QVERIFY(poster.join(chat.port(), "poster"));
    RecordPeer peer("127.0.32.2");
    QVERIFY(peer.handshake(chat.tlsPort()));
    peer.read([&] { return heard(peer.received, "#N"); });
    peer.send(RecordPeer::ApplicationData, "#Nreader");
    QVERIFY(!peer.read([&] { return heard(peer.received, "#Ureader;") || heard(peer.received, "reader;"); }));
    // Each line is awaited before the next is posted, so twelve lines take at least twelve
    // records; at four a key that is enough for the three updates asked for below.
    for (int i = 0; i < 12; ++i) {
        poster.say("#Mposter 12:00>;line " + QByteArray::number(i));
        QVERIFY(!peer.read([&] { return heard(peer.received, "line " + QByteArray::number(i)); }));
    }
    QVERIFY(peer.alerts.empty());
    QVERIFY2(peer.events.count('K') >= 3, peer.events.constData());
}

void tst_StrictPeer::overlongFrameIsToldAtOnce_data()
{
    QTest::addColumn<quint32>("declared");
    QTest::addColumn<bool>("closed");
    QTest::newRow("one byte over the line limit") << quint32(64 * 1024 + 3) << false;
    // 2^31 does not fit a signed 32-bit integer, so the length has to be handled as unsigned or
    // wider.
    QTest::newRow("2 GiB") << quint32(0x80000000u) << true;
}

void tst_StrictPeer::overlongFrameIsToldAtOnce()
{
    // Only the header and the first bytes of what it declares: the sender
    // hears at once, and a frame too long to skip ends the connection.
    QFETCH(quint32, declared);
    QFETCH(bool, closed);
    server::ChatServer chat;
    QVERIFY(serveBoth(chat));
    RecordPeer peer;
    RecordPeer::Offer offer;
    // With this protocol offered, lines travel behind a four-byte big-endian length, hence
    // wire::frame here and bare lines in the other tests.
    offer.alpn = "vortenix/2";
    QVERIFY(peer.handshake(chat.tlsPort(), offer));
    peer.read([&] { return heard(peer.received, "#N"); });
    peer.send(RecordPeer::ApplicationData, wire::frame("#Nsender"));
    peer.read([&] { return heard(peer.received, "sender;"); });
    QByteArray header(4, Qt::Uninitialized);
    qToBigEndian(declared, reinterpret_cast<uchar *>(header.data()));
    // 16 bytes of tag and label and 1000 of text follow the header, so 1016 of the declared bytes
    // are sent.
    const QByteArray start = header + "#Msender 12:00>;" + QByteArray(1000, 'x');
    peer.send(RecordPeer::ApplicationData, start);
    const QByteArray told = wire::toWindows1251(u"длиннее");
    peer.read([&] { return heard(peer.received, told); });
    QVERIFY(heard(peer.received, told));
    if (closed) {
        QVERIFY(peer.readToEnd());
        return;
    }
    // Skipped: the rest of it, then a line the sender hears back.
    for (qint64 left = qint64(declared) - (start.size() - 4); left > 0; left -= 16000)
        peer.send(RecordPeer::ApplicationData, QByteArray(int(qMin<qint64>(left, 16000)), 'x'));
    // For 65539 declared, 64523 were left: four records of 16000 and one of 523, each under the
    // 2^14 limit. The skipped frame must end exactly there, or this header would be read as part
    // of it.
    peer.send(RecordPeer::ApplicationData, wire::frame("#Msender 12:00>;still here"));
    QVERIFY(!peer.read([&] { return heard(peer.received, "still here"); }));
    QVERIFY(heard(peer.received, "still here"));
}

// On the server's own loop, as the program runs.
int main(int argc, char *argv[])
{
    // Set before the application object exists, since its constructor would otherwise create Qt's
    // own dispatcher.
    QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_StrictPeer test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_strictpeer.moc"
