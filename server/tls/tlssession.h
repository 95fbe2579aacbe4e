#pragma once

// The server's TLS: OpenSSL's handshakes on memory buffers, while Qt's
// sockets move the bytes as they do for a plain client; after the
// handshake, records sealed and opened by the server itself.
//
// Not Qt's TLS socket, which the client uses: for each connection it builds
// an OpenSSL context of its own from the key and certificate, about 2 ms of
// processor per handshake, so a thousand joining at once took five seconds;
// and each message it writes goes through two buffers, a posted flush and
// the write notifier, which over TLS doubled the processor a delivery costs.
// Here one context serves every connection, and an encrypted message leaves
// as a plain one does, in the call that writes it.

#include "server/tls/recordsealer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

class QTcpSocket;
struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace server {

class RecordOpener;

// The server's key and certificate, ready for every handshake. TLS 1.3
// only; the client's certificate is asked for and not checked, since it
// is the client's self-made key that names it.
class TlsContext
{
public:
    // Nothing when OpenSSL will not take the key or certificate, and then
    // why, if asked.
    static std::unique_ptr<TlsContext> make(const QSslKey &key, const QSslCertificate &certificate, QString *problem);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

private:
    explicit TlsContext(ssl_ctx_st *context) : m_context(context) {}
    ssl_ctx_st *m_context;
    friend class TlsSession;
};

// One connection's TLS, a child of its socket. What the session must send
// during the handshake it writes to its socket. At the end of it, OpenSSL's
// session is freed: the records to the client are sealed by the session's
// sealer, which the thread that writes to the client takes (takeSealer),
// and those from the client are opened by its opener.
class TlsSession : public QObject
{
    Q_OBJECT
public:
    TlsSession(const TlsContext &context, QTcpSocket *socket);
    ~TlsSession() override;

    // The session of a socket that came in over TLS, or null.
    static TlsSession *of(const QTcpSocket *socket);

    enum class Handshake { Going, Done, Failed };
    // Bytes from the client; what to answer is in outgoing().
    Handshake handshake(const QByteArray &received);
    // What the last step of the handshake answers.
    QByteArray outgoing();
    // Bytes that came while the handshake's last step ran: opened first.
    void keepForOpening(const QByteArray &received);

    // After the handshake, records from the client, as plaintext; what was
    // left over from the handshake comes first. False when they are not
    // TLS, break its rules or were tampered with; failure() says how.
    // `records`, when asked, counts the records.
    bool open(const QByteArray &received, QByteArray *plaintext, int *records = nullptr);
    // The client asked for a key update of the server's records too: true
    // once for each time, for the writer's sealer to answer.
    bool takeKeyUpdateAsked();
    // After open() failed: the alert due to the client before the close,
    // 0 for none.
    std::uint8_t failureAlert() const;
    // The client said goodbye (close_notify): it is answered, and gone.
    bool closedByClient() const;
    // After the handshake, what seals every record to the client, for the
    // writer of the connection to keep; the session has none from then on.
    // It moves to its next key on its own after `recordsPerKey` records.
    std::unique_ptr<RecordSealer> takeSealer(std::uint64_t recordsPerKey = RecordSealer::recordsPerKey);

    // The SHA-256 of the public key of the client's certificate; empty if
    // it presented none.
    QByteArray clientKey() const;
    // The client offered "vortenix/2", and messages are framed both ways.
    bool framed() const { return m_framed; }
    QString failure() const { return m_failure; }

    // From OpenSSL's key log, during the handshake: the traffic secrets
    // the sealer and the opener are keyed with.
    void noteTrafficSecret(bool client, QByteArrayView secret);

private:
    void begin();
    // The handshake is over: what is kept of it, and OpenSSL let go.
    bool finish();

    ssl_ctx_st *m_context;
    // During the handshake only.
    ssl_st *m_ssl = nullptr;
    bio_st *m_in = nullptr;  // what the client sent, for OpenSSL to read
    bio_st *m_out = nullptr; // what OpenSSL wrote, for the socket
    // Its last step runs on a pool thread: what the connection keeps of it
    // is held in the session itself, and the sealer and opener, which live
    // as long as the connection, are made from it on the loop, in the
    // loop's own memory rather than among the pool's handshake leftovers.
    struct Secret
    {
        std::array<unsigned char, 48> bytes{};
        qsizetype size = 0;
        void take(QByteArrayView secret);
        void cleanse();
    };
    Secret m_serverSecret;
    Secret m_clientSecret;
    std::uint16_t m_suite = 0;
    bool m_done = false;
    std::array<char, 32> m_clientKey{};
    bool m_hasClientKey = false;
    bool m_framed = false;
    // After it.
    bool m_sealerTaken = false;
    std::unique_ptr<RecordOpener> m_opener;
    QByteArray m_answer;   // what the last step wrote
    QByteArray m_unopened; // what came after the client's Finished
    QString m_failure;
};


} // namespace server
