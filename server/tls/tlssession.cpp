#include "server/tls/tlssession.h"

#include "server/tls/recordopener.h"
#include "server/tls/recordsealer.h"
#include "server/tls/traffickey.h"

#include "wire/framing.h"
#include "wire/tlsidentity.h"

#include <QTcpSocket>

#include <string_view>
#include <utility>


#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace server {
namespace {

QString openSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Ask for the client's certificate; take whatever it is.
int takeAnyCertificate(int, X509_STORE_CTX *)
{
    return 1;
}

} // namespace

namespace {

// Framed messages when the client offers them; a client that offers no
// protocol, or none of ours, gets the plain port's bytes.
int chooseFraming(SSL *, const unsigned char **chosen, unsigned char *chosenLength, const unsigned char *offered,
                  unsigned int offeredLength, void *)
{
    static const unsigned char ours[] = {10, 'v', 'o', 'r', 't', 'e', 'n', 'i', 'x', '/', '2'};
    unsigned char *selected = nullptr;
    if (SSL_select_next_proto(&selected, chosenLength, ours, sizeof ours, offered, offeredLength)
        != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *chosen = selected;
    return SSL_TLSEXT_ERR_OK;
}

// The application traffic secrets, as OpenSSL derives them, for the
// session's own sealer and opener (see recordsealer.h, recordopener.h);
// nothing else is kept, and they are never written anywhere.
void noteSecret(const SSL *ssl, const char *line)
{
    constexpr std::string_view server = "SERVER_TRAFFIC_SECRET_0 ";
    constexpr std::string_view client = "CLIENT_TRAFFIC_SECRET_0 ";
    const std::string_view text(line);
    auto *session = static_cast<TlsSession *>(SSL_get_app_data(ssl));
    if (!session || !(text.starts_with(server) || text.starts_with(client)))
        return;
    // Decoded where it lies into a buffer that is cleansed after, as
    // OpenSSL cleanses its own line: a decoded copy on the heap would be
    // freed with the secret still in it.
    const std::string_view hex = text.substr(text.rfind(' ') + 1);
    std::array<char, 64> secret{};
    const auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::size_t size = 0;
    bool whole = hex.size() % 2 == 0 && hex.size() <= 2 * secret.size();
    for (std::size_t i = 0; whole && i < hex.size(); i += 2) {
        const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        whole = high >= 0 && low >= 0;
        secret[size++] = char(high << 4 | low);
    }
    if (whole)
        session->noteTrafficSecret(text.starts_with(client), QByteArrayView(secret.data(), qsizetype(size)));
    OPENSSL_cleanse(secret.data(), secret.size());
}

} // namespace

std::unique_ptr<TlsContext> TlsContext::make(const QSslKey &key, const QSslCertificate &certificate, QString *problem)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        if (problem)
            *problem = openSslError();
        return nullptr;
    }
    std::unique_ptr<TlsContext> made(new TlsContext(context));
    // TLS 1.3 alone: before it, both certificates, and so the key that
    // names a user, crossed the wire in clear. Both ends are this project's.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The suites the session's sealer knows (OpenSSL's default list): the
    // records to the client are sealed by it alone.
    SSL_CTX_set_ciphersuites(context, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    // Nobody resumes: the chat client connects once and stays.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // No ticket either: a ticket is the first record under the traffic key,
    // and the session's sealer counts its records from the first; and the
    // session is gone when the handshake is.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_keylog_callback(context, noteSecret);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, takeAnyCertificate);
    SSL_CTX_set_alpn_select_cb(context, chooseFraming, nullptr);

    const QByteArray keyPem = key.toPem();
    const QByteArray certificatePem = certificate.toPem();
    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
    X509 *x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    const bool taken = pkey && x509 && SSL_CTX_use_certificate(context, x509) == 1
                       && SSL_CTX_use_PrivateKey(context, pkey) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(pkey);
    X509_free(x509);
    if (!taken) {
        if (problem)
            *problem = openSslError();
        return nullptr;
    }
    return made;
}

TlsContext::~TlsContext()
{
    // Sessions still open hold the context themselves.
    SSL_CTX_free(m_context);
}

TlsSession::TlsSession(const TlsContext &context, QTcpSocket *socket)
    : QObject(socket)
    , m_context(context.m_context)
{
    // Held until the session is made: a new key may replace the context
    // before this connection says anything.
    SSL_CTX_up_ref(m_context);
}

void TlsSession::Secret::take(QByteArrayView secret)
{
    cleanse();
    if (secret.size() > qsizetype(bytes.size()))
        return;
    std::copy(secret.begin(), secret.end(), bytes.begin());
    size = secret.size();
}

void TlsSession::Secret::cleanse()
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
    size = 0;
}

TlsSession::~TlsSession()
{
    m_serverSecret.cleanse();
    m_clientSecret.cleanse();
    SSL_free(m_ssl); // and both buffers with it
    SSL_CTX_free(m_context);
}

void TlsSession::begin()
{
    // Made at the client's first bytes: a connection that says nothing
    // holds no session.
    m_ssl = SSL_new(m_context);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // An empty input is "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_app_data(m_ssl, this);
    SSL_set_accept_state(m_ssl);
    // Until the handshake is done, OpenSSL's record buffers are given back
    // whenever they are empty: a crowd of handshakes that never finish
    // would otherwise each keep theirs.
    SSL_set_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
}

TlsSession *TlsSession::of(const QTcpSocket *socket)
{
    return socket->findChild<TlsSession *>(QString(), Qt::FindDirectChildrenOnly);
}

TlsSession::Handshake TlsSession::handshake(const QByteArray &received)
{
    if (m_done) {
        m_failure = QStringLiteral("a handshake already done");
        return Handshake::Failed;
    }
    if (!m_ssl) {
        if (received.isEmpty())
            return Handshake::Going;
        begin();
    }
    ERR_clear_error();
    if (!received.isEmpty())
        BIO_write(m_in, received.constData(), int(received.size()));
    const int done = SSL_do_handshake(m_ssl);
    if (done == 1)
        return finish() ? Handshake::Done : Handshake::Failed;
    const int error = SSL_get_error(m_ssl, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Handshake::Going;
    m_failure = openSslError();
    return Handshake::Failed;
}

bool TlsSession::finish()
{
    const SSL_CIPHER *cipher = SSL_get_current_cipher(m_ssl);
    m_suite = cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
    // Made on the loop, where they live; known here to be makeable.
    if (!TrafficKey::fits(m_suite, m_serverSecret.size) || !TrafficKey::fits(m_suite, m_clientSecret.size)) {
        m_failure = QStringLiteral("no sealer for the suite chosen");
        return false;
    }
    // OpenSSL reads a record at a time, never ahead: whatever the client
    // sent after its Finished is still in the buffer, for the opener.
    if (SSL_has_pending(m_ssl)) {
        m_failure = QStringLiteral("records read ahead of the handshake's end");
        return false;
    }
    const unsigned char *chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &chosen, &length);
    m_framed = QByteArrayView(reinterpret_cast<const char *>(chosen), length) == wire::framedProtocol;
    // The certificate as the handshake parsed it: parsing it again for Qt
    // cost more than the rest of a client's arrival.
    X509 *peer = SSL_get0_peer_certificate(m_ssl);
    EVP_PKEY *key = peer ? X509_get0_pubkey(peer) : nullptr;
    unsigned char *spki = nullptr;
    if (const int size = key ? i2d_PUBKEY(key, &spki) : 0; size > 0) {
        const QByteArray digest =
            wire::publicKeyDigestOfSpki(QByteArrayView(reinterpret_cast<const char *>(spki), size));
        m_hasClientKey = digest.size() == qsizetype(m_clientKey.size());
        if (m_hasClientKey)
            std::copy(digest.begin(), digest.end(), m_clientKey.begin());
    }
    OPENSSL_free(spki);
    // What this step wrote (nothing under the traffic key: no ticket),
    // and what came after the handshake, both taken soon on the loop.
    m_answer.resize(qsizetype(BIO_pending(m_out)));
    if (!m_answer.isEmpty())
        BIO_read(m_out, m_answer.data(), int(m_answer.size()));
    QByteArray after(qsizetype(BIO_pending(m_in)), Qt::Uninitialized);
    if (!after.isEmpty())
        BIO_read(m_in, after.data(), int(after.size()));
    m_unopened = after + m_unopened;
    // OpenSSL's session, about 21 KB a client even with its buffers given
    // back, goes; what the chat needs of it is kept above.
    SSL_free(m_ssl);
    m_ssl = nullptr;
    m_in = m_out = nullptr;
    m_done = true;
    return true;
}

QByteArray TlsSession::outgoing()
{
    if (!m_ssl)
        return std::exchange(m_answer, {});
    QByteArray bytes(qsizetype(BIO_pending(m_out)), Qt::Uninitialized);
    if (!bytes.isEmpty())
        BIO_read(m_out, bytes.data(), int(bytes.size()));
    return bytes;
}

void TlsSession::keepForOpening(const QByteArray &received)
{
    m_unopened += received;
}

bool TlsSession::open(const QByteArray &received, QByteArray *plaintext, int *records)
{
    if (!m_done) {
        m_failure = QStringLiteral("records before the handshake's end");
        return false;
    }
    if (!m_opener) {
        m_opener = RecordOpener::make(m_suite, QByteArrayView(m_clientSecret.bytes.data(), m_clientSecret.size));
        m_clientSecret.cleanse();
        if (!m_opener) {
            m_failure = QStringLiteral("no opener for the suite chosen");
            return false;
        }
    }
    const bool opened = m_unopened.isEmpty() ? m_opener->open(received, plaintext, records)
                                             : m_opener->open(std::exchange(m_unopened, {}) + received, plaintext, records);
    if (!opened)
        m_failure = m_opener->failure();
    return opened;
}

bool TlsSession::takeKeyUpdateAsked()
{
    return m_opener && m_opener->takeUpdateAsked();
}

std::uint8_t TlsSession::failureAlert() const
{
    return m_opener ? m_opener->alert() : 0;
}

bool TlsSession::closedByClient() const
{
    return m_opener && m_opener->closed();
}

void TlsSession::noteTrafficSecret(bool client, QByteArrayView secret)
{
    (client ? m_clientSecret : m_serverSecret).take(secret);
}

std::unique_ptr<RecordSealer> TlsSession::takeSealer(std::uint64_t recordsPerKey)
{
    if (!m_done || std::exchange(m_sealerTaken, true))
        return nullptr;
    std::unique_ptr<RecordSealer> sealer =
        RecordSealer::make(m_suite, QByteArrayView(m_serverSecret.bytes.data(), m_serverSecret.size), recordsPerKey);
    m_serverSecret.cleanse();
    return sealer;
}

QByteArray TlsSession::clientKey() const
{
    return m_hasClientKey ? QByteArray(m_clientKey.data(), qsizetype(m_clientKey.size())) : QByteArray();
}

} // namespace server
