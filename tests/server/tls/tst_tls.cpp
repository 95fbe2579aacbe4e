// The server's TLS after the handshake, against OpenSSL as a client: the
// records the client sends opened by the server's own opener, cut anywhere,
// across key updates; what breaks the protocol ends the session; and the
// server's records, its answer to a key update among them, read by OpenSSL.
#include "server/tls/recordsealer.h"
#include "server/tls/tlssession.h"

#include "wire/framing.h"
#include "wire/tlsidentity.h"

#include <QTest>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

namespace {

wire::TlsIdentity made(const char *name)
{
    QString problem;
    const std::optional<wire::TlsIdentity> identity = wire::makeSelfSignedIdentity(QString::fromLatin1(name), &problem);
    if (!identity)
        qFatal("no identity: %s", qPrintable(problem));
    return *identity;
}

// A TLS 1.3 client of OpenSSL's on memory buffers, with a certificate of
// its own; what it writes is taken from `out`, what it reads put in `in`.
class MemoryClient
{
public:
    MemoryClient(const wire::TlsIdentity &identity, const char *suite, bool framed)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_context, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(m_context, suite);
        const QByteArray keyPem = identity.key.toPem();
        const QByteArray certificatePem = identity.certificate.toPem();
        BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
        X509 *certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
        BIO_free(certificateBio);
        SSL_CTX_use_certificate(m_context, certificate);
        SSL_CTX_use_PrivateKey(m_context, key);
        X509_free(certificate);
        EVP_PKEY_free(key);
        m_ssl = SSL_new(m_context);
        if (framed) {
            static const unsigned char ours[] = {10, 'v', 'o', 'r', 't', 'e', 'n', 'i', 'x', '/', '2'};
            SSL_set_alpn_protos(m_ssl, ours, sizeof ours);
        }
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(m_in, -1);
        SSL_set_bio(m_ssl, m_in, m_out);
        SSL_set_connect_state(m_ssl);
    }
    ~MemoryClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }

    QByteArray written()
    {
        QByteArray bytes(qsizetype(BIO_pending(m_out)), Qt::Uninitialized);
        if (!bytes.isEmpty())
            BIO_read(m_out, bytes.data(), int(bytes.size()));
        return bytes;
    }
    void give(const QByteArray &bytes) { BIO_write(m_in, bytes.constData(), int(bytes.size())); }
    bool handshake() { return SSL_do_handshake(m_ssl) == 1; }
    QByteArray send(const QByteArray &message)
    {
        SSL_write(m_ssl, message.constData(), int(message.size()));
        return written();
    }
    QByteArray read(const QByteArray &records)
    {
        give(records);
        QByteArray got;
        char buffer[16384];
        for (int n; (n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0;)
            got.append(buffer, n);
        return got;
    }
    SSL *ssl() const { return m_ssl; }

private:
    SSL_CTX *m_context = nullptr;
    SSL *m_ssl = nullptr;
    BIO *m_in = nullptr;
    BIO *m_out = nullptr;
};

// The handshake between the two, in memory; then the client's first line,
// which goes with its Finished.
bool shake(MemoryClient &client, server::TlsSession &session, const QByteArray &firstLine)
{
    client.handshake();
    for (int round = 0; round < 10; ++round) {
        const server::TlsSession::Handshake step = session.handshake(client.written());
        client.give(session.outgoing());
        if (step == server::TlsSession::Handshake::Failed)
            return false;
        if (client.handshake() && step == server::TlsSession::Handshake::Going) {
            // The client is done once it has the server's Finished, and
            // speaks at once, before the server has read its own.
            SSL_write(client.ssl(), firstLine.constData(), int(firstLine.size()));
            continue;
        }
        if (step == server::TlsSession::Handshake::Done)
            return true;
    }
    return false;
}

} // namespace

class tst_Tls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void recordsOpenHoweverTheyAreCut_data();
    void recordsOpenHoweverTheyAreCut();
    void keyUpdatesAreFollowedAndAnswered_data();
    void keyUpdatesAreFollowedAndAnswered();
    void brokenRecordsEndTheSession_data();
    void brokenRecordsEndTheSession();
    void goodbyeEndsTheReading();

private:
    std::unique_ptr<server::TlsContext> m_context;
    wire::TlsIdentity m_clientIdentity;
};

void tst_Tls::initTestCase()
{
    const wire::TlsIdentity identity = made("server");
    QString problem;
    m_context = server::TlsContext::make(identity.key, identity.certificate, &problem);
    QVERIFY2(m_context, qPrintable(problem));
    m_clientIdentity = made("client");
}

namespace {

void suites()
{
    QTest::addColumn<QByteArray>("suite");
    QTest::newRow("AES-128-GCM") << QByteArray("TLS_AES_128_GCM_SHA256");
    QTest::newRow("AES-256-GCM") << QByteArray("TLS_AES_256_GCM_SHA384");
    QTest::newRow("ChaCha20-Poly1305") << QByteArray("TLS_CHACHA20_POLY1305_SHA256");
}

} // namespace

void tst_Tls::recordsOpenHoweverTheyAreCut_data()
{
    suites();
}

void tst_Tls::recordsOpenHoweverTheyAreCut()
{
    QFETCH(QByteArray, suite);
    MemoryClient client(m_clientIdentity, suite.constData(), true);
    server::TlsSession session(*m_context, nullptr);
    QVERIFY(shake(client, session, "#Nalice"));
    // What the handshake leaves of OpenSSL's session.
    QVERIFY(session.framed());
    QCOMPARE(session.clientKey(), wire::publicKeyDigest(m_clientIdentity.certificate));
    // The line that came with the client's Finished is opened first.
    QByteArray plaintext;
    int records = 0;
    QVERIFY2(session.open({}, &plaintext, &records), qPrintable(session.failure()));
    QCOMPARE(plaintext, QByteArray("#Nalice"));
    QCOMPARE(records, 1);

    // Short records and one of the largest size, cut anywhere and whole.
    const QByteArray largest(16384, 'x');
    for (const int piece : {1, 7, 4096, 1 << 20}) {
        QByteArray stream;
        for (const QByteArray &line : {QByteArray("a"), QByteArray("bb"), largest, QByteArray("ccc")})
            stream += client.send(line);
        plaintext.clear();
        records = 0;
        for (qsizetype at = 0; at < stream.size(); at += piece)
            QVERIFY2(session.open(stream.mid(at, piece), &plaintext, &records), qPrintable(session.failure()));
        QCOMPARE(plaintext, "abb" + largest + "ccc");
        QCOMPARE(records, 4);
    }

    // The server's own records, framed, read by OpenSSL.
    std::unique_ptr<server::RecordSealer> sealer = session.takeSealer();
    QVERIFY(sealer);
    QByteArray sealed;
    const QByteArray framed = wire::frame("#Mbob 12:00>;hello");
    const QByteArrayView pieces[] = {framed};
    QVERIFY(sealer->seal(pieces, &sealed));
    QCOMPARE(client.read(sealed), framed);
}

void tst_Tls::keyUpdatesAreFollowedAndAnswered_data()
{
    suites();
}

void tst_Tls::keyUpdatesAreFollowedAndAnswered()
{
    QFETCH(QByteArray, suite);
    MemoryClient client(m_clientIdentity, suite.constData(), false);
    server::TlsSession session(*m_context, nullptr);
    QVERIFY(shake(client, session, "#Nbob"));
    std::unique_ptr<server::RecordSealer> sealer = session.takeSealer();
    QByteArray plaintext;
    QVERIFY(session.open({}, &plaintext));

    // Asked for an update of both keys: the client's next records are
    // under its next key, and the server's answer goes before its next line.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED) == 1);
        plaintext.clear();
        QVERIFY2(session.open(client.send("after " + QByteArray::number(round)), &plaintext), qPrintable(session.failure()));
        QCOMPARE(plaintext, "after " + QByteArray::number(round));
        QVERIFY(session.takeKeyUpdateAsked());
        QVERIFY(!session.takeKeyUpdateAsked());
        QByteArray answer;
        QVERIFY(sealer->updateKey(&answer));
        const QByteArrayView line[] = {"#Mbob 12:00>;answered"};
        QVERIFY(sealer->seal(line, &answer));
        QCOMPARE(client.read(answer), QByteArray("#Mbob 12:00>;answered"));
    }
    // The client's own update alone: nothing for the server to answer.
    QVERIFY(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1);
    plaintext.clear();
    QVERIFY(session.open(client.send("quiet"), &plaintext));
    QCOMPARE(plaintext, QByteArray("quiet"));
    QVERIFY(!session.takeKeyUpdateAsked());
    const QByteArrayView line[] = {"#Mbob 12:00>;still"};
    QByteArray sealed;
    QVERIFY(sealer->seal(line, &sealed));
    QCOMPARE(client.read(sealed), QByteArray("#Mbob 12:00>;still"));
}

void tst_Tls::brokenRecordsEndTheSession_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("spoiltByte"); // from the end of the client's record; -1 when none
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("tampered") << QByteArray() << 3 << QByteArray("does not open");
    QTest::newRow("tag tampered") << QByteArray() << 1 << QByteArray("does not open");
    QTest::newRow("header tampered") << QByteArray() << -2 << QByteArray("does not open");
    QTest::newRow("unsealed handshake") << QByteArray::fromHex("1603030005") + QByteArray::fromHex("1800000100") << -1
                                        << QByteArray("type 22");
    QTest::newRow("ChangeCipherSpec") << QByteArray::fromHex("140303000101") << -1 << QByteArray("type 20");
    QTest::newRow("over the size limit") << QByteArray::fromHex("1703034101") << -1 << QByteArray("over the limit");
    QTest::newRow("too short to be sealed") << QByteArray::fromHex("1703030005") + QByteArray(5, 'x') << -1
                                            << QByteArray("too short");
}

void tst_Tls::brokenRecordsEndTheSession()
{
    QFETCH(QByteArray, record);
    QFETCH(int, spoiltByte);
    QFETCH(QByteArray, why);
    MemoryClient client(m_clientIdentity, "TLS_AES_128_GCM_SHA256", false);
    server::TlsSession session(*m_context, nullptr);
    QVERIFY(shake(client, session, "#Ncarol"));
    QByteArray plaintext;
    QVERIFY(session.open({}, &plaintext));
    if (record.isEmpty()) {
        record = client.send("#Mcarol 12:00>;line");
        // -2: the header's length byte's neighbour, the version.
        const qsizetype at = spoiltByte > 0 ? record.size() - spoiltByte : 2;
        record[at] = char(record[at] ^ 0x01);
    }
    plaintext.clear();
    QVERIFY(!session.open(record, &plaintext));
    QVERIFY(plaintext.isEmpty());
    QVERIFY2(session.failure().toLatin1().contains(why), qPrintable(session.failure()));
    // Nothing more is opened, even a good record.
    QVERIFY(!session.open(client.send("later"), &plaintext));
    QVERIFY(plaintext.isEmpty());
}

void tst_Tls::goodbyeEndsTheReading()
{
    MemoryClient client(m_clientIdentity, "TLS_CHACHA20_POLY1305_SHA256", false);
    server::TlsSession session(*m_context, nullptr);
    QVERIFY(shake(client, session, "#Ndave"));
    QByteArray plaintext;
    QVERIFY(session.open({}, &plaintext));
    plaintext.clear();
    QByteArray stream = client.send("last");
    SSL_shutdown(client.ssl());
    stream += client.written();
    // Whatever comes after the goodbye is not read, nor held against it.
    QVERIFY(session.open(stream + "not a record at all", &plaintext));
    QCOMPARE(plaintext, QByteArray("last"));
    QVERIFY(session.open("more", &plaintext));
    QCOMPARE(plaintext, QByteArray("last"));
}

QTEST_GUILESS_MAIN(tst_Tls)
#include "tst_tls.moc"
