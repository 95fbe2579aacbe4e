#pragma once

// The server's TLS: OpenSSL sessions on memory buffers, while Qt's sockets
// move the bytes as they do for a plain client.
//
// Not Qt's TLS socket, which the client uses: for each connection it builds
// an OpenSSL context of its own from the key and certificate, about 2 ms of
// processor per handshake, so a thousand joining at once took five seconds;
// and each message it writes goes through two buffers, a posted flush and
// the write notifier, which over TLS doubled the processor a delivery costs.
// Here one context serves every connection, and an encrypted message leaves
// as a plain one does, in the call that writes it.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <memory>

class QTcpSocket;
struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace server {

class RecordSealer;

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
// during the handshake it writes to its socket. After it, the session only
// reads: the records to the client are sealed by its sealer, which the
// thread that writes to the client takes (takeSealer), and anything
// OpenSSL would still write (a key update's answer, an alert) is dropped.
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
    // Records from the client, as plaintext. False when they are not TLS
    // or were tampered with; what the session answers (an alert, a key
    // update) is in outgoing().
    // `records`, when asked, counts the records that carried something.
    bool open(const QByteArray &received, QByteArray *plaintext, int *records = nullptr);
    // The same, with what the session answers written to its socket at once.
    bool receive(const QByteArray &received, QByteArray *plaintext, int *records);
    // After the handshake, what seals every record to the client, for the
    // writer of the connection to keep; the session has none from then on.
    std::unique_ptr<RecordSealer> takeSealer();
    QByteArray outgoing();

    // The SHA-256 of the public key of the client's certificate; empty if
    // it presented none.
    QByteArray clientKey() const;
    // The client offered "vortenix/2", and messages are framed both ways.
    bool framed() const;
    QString failure() const { return m_failure; }

    // From OpenSSL's key log, during the handshake; see recordsealer.h.
    void noteTrafficSecret(const QByteArray &secret);

private:
    void begin();

    ssl_ctx_st *m_context;
    ssl_st *m_ssl = nullptr;
    bio_st *m_in = nullptr;  // what the client sent, for OpenSSL to read
    bio_st *m_out = nullptr; // what OpenSSL wrote, for the socket
    // After the handshake, what seals the session's records.
    std::unique_ptr<RecordSealer> m_sealer;
    QByteArray m_secret;
    qsizetype m_sealerFrom = 0; // what OpenSSL wrote before the sealer began
    bool m_done = false;        // the handshake is over: OpenSSL writes no more
    QString m_failure;
};


} // namespace server
