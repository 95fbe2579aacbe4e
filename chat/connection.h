#pragma once

#include "wire/framing.h"
#include "wire/readjoiner.h"
#include "wire/socketerrors.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <optional>

namespace chat {

// The transcript lines that connection events write.
inline constexpr auto lookupLine = u"Поиск сервера...";
inline constexpr auto connectingLine = u"Идет соединение ждите...";
inline constexpr auto connectedLine = u"Соединение установленно!";
inline constexpr auto disconnectedLine = u"<<<Соединение разорвано>>>";
QString socketErrorLine(int code);
// After the connected line of an encrypted connection.
QString encryptedLine(const QString &shortFingerprint);
// A TLS connection that could not be made, as the transcript and the error
// report say it.
QString tlsFailureLine(const QString &why);
QString tlsFailureText(const QString &why);
// Why a TLS connection could not be made, in words a user can act on:
// from Qt's error and its text, which carries OpenSSL's reason. What the
// table does not know keeps OpenSSL's words in parentheses.
QString tlsFailureReason(QAbstractSocket::SocketError error, const QString &detail);
// A server that answered in clear where TLS was expected.
QString clearAnswerReason();
// An encrypted connection that was up and broke at the TLS layer, not at
// the network's: records changed on the way, or the server's alert. What
// the user is told, as the transcript and the error report say it; nothing
// for an error that is not TLS's.
std::optional<QString> tlsBrokenReason(QAbstractSocket::SocketError error, const QString &detail);
QString tlsBrokenLine(const QString &why);
QString tlsBrokenText(const QString &why);

// The one connection to the chat server: a non-blocking TCP client that
// reports each connection event and hands every message on. A long line
// reaches the client in several reads, and the server keeps two messages
// apart by a pause, so reads that follow each other within settleMs are
// one message.
// Only the latest attempt can report anything; an earlier pending attempt is
// dropped silently when a new one starts.
class Connection : public QObject
{
    Q_OBJECT
public:
    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    // Writes the lookup line at once. An empty host fails here: the error
    // line for 1110 and the disconnect line, then Failure("No address
    // specified"). A connect call the system refuses at once (an address no
    // socket may connect to) writes only the disconnect line and throws the
    // "connect" failure.
    void open(const QString &host, quint16 port);

    // Closes an established connection (its disconnect line is written);
    // does nothing otherwise.
    void close();

    bool isEstablished() const { return m_established; }
    // The system's handle of the current socket, -1 without one.
    qintptr socketDescriptor() const { return m_socket ? m_socket->socketDescriptor() : -1; }

    // How long a connection attempt may go unanswered before it fails as
    // timed out. The system would retry for minutes.
    static constexpr int defaultConnectTimeout = 20000;
    // Below the server's gap between two messages (5 ms).
    static constexpr int settleMs = 2;
    void setConnectTimeout(int ms) { m_connectTimer.setInterval(ms); }
    // For a peer that pauses longer between messages.
    void setSettleMs(int ms) { m_incoming.setSettleMs(ms); }
    // Quiet: a failure writes its lines but is not thrown (reported), as
    // for an attempt the program makes by itself.
    void setQuiet(bool quiet) { m_quiet = quiet; }

    // TLS for the connections opened from now on, or plain again.
    struct Encryption
    {
        QSslKey key; // the client's own, presented as its certificate
        QSslCertificate certificate;
        // Asked once the handshake is done, before anything is read or
        // sent: whether to go on with this server's certificate.
        // vouchedByCas: the system's CAs vouch for it, for the address.
        // It may ask the user and wait as long as the user takes; the
        // server may let the connection go meanwhile, and a yes then
        // connects again, quietly.
        std::function<bool(const QSslCertificate &server, bool vouchedByCas)> trust;
    };
    void setEncryption(std::optional<Encryption> encryption) { m_encryption = std::move(encryption); }
    bool isEncrypted() const;

    // One write. Nothing happens without an established connection. A send
    // the system refuses writes the error line and the disconnect line,
    // closes the connection and throws.
    void send(const QByteArray &message);

signals:
    void lookup();
    void connecting();
    void connected();
    void disconnected();
    void errorLine(int code);
    void read(const QByteArray &message);
    // An encrypted connection is up, with a server key of this digest.
    void encrypted(const QByteArray &serverKeyDigest);
    // The handshake failed: the reason as Qt gives it.
    void tlsFailed(const QString &why);
    // An established encrypted connection broke at the TLS layer: why, in
    // words, told apart from a network drop.
    void tlsBroken(const QString &why);
    // The trust question said no: nothing was read or sent.
    void untrusted();

private:
    struct SocketFailure
    {
        int code;
        QString text;
    };

    void onStateChanged(QAbstractSocket::SocketState state);
    void onConnected();
    void onEncrypted();
    void establish();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onReadyRead();
    // Bytes off the wire, framed or joined by time.
    void take(const QByteArray &bytes);
    void onConnectTimeout();
    void judgeServer();
    void onAnsweredInClear();
    // A socket for one attempt at host:port, connecting.
    void startAttempt();
    // Reached, but the two ends do not speak TLS together.
    void failHandshake(const QString &why);
    void dropSocket();
    void endConnection();
    // Throws the failure, unless quiet.
    void report(const QString &text);

    QPointer<QTcpSocket> m_socket;
    bool m_established = false;
    // Tells a reset from an orderly close once Qt has let go of the stream.
    wire::StreamProbe m_probe;
    bool m_inSend = false;
    std::optional<SocketFailure> m_sendFailure;
    // Set while connectToHost runs: an error reported inside it is the
    // connect call failing at once, not a failed attempt.
    bool m_inConnectCall = false;
    std::optional<SocketFailure> m_connectCallFailure;
    QTimer m_connectTimer;
    wire::ReadJoiner m_incoming{settleMs};
    // Over TLS with our own server: messages framed both ways.
    static constexpr qsizetype maxFramedBytes = 16 * 1024 * 1024;
    bool m_framed = false;
    // While a read's frames are handed on: what is sent meanwhile.
    bool m_gathering = false;
    QByteArray m_gathered;
    wire::FrameReader m_frames{maxFramedBytes};
    bool m_quiet = false;
    std::optional<Encryption> m_encryption;
    bool m_vouched = true;
    // Connected over TCP, the TLS handshake not yet done.
    bool m_handshaking = false;
    // What came while the server's key was being judged.
    QByteArray m_held;
    QString m_host;
    quint16 m_port = 0;
    // The trust question is open; what the socket reports meanwhile waits
    // for its answer.
    bool m_judging = false;
    bool m_lostWhileJudging = false;
    // An attempt made again after a yes: its lines were written already.
    bool m_quietConnecting = false;
    // After a yes to a server that let the first attempt go meanwhile, the
    // attempt made again is tried this many times more when it fails
    // before it is up: the user has said yes to a server that was there a
    // moment ago, and a busy machine's connect may fail once (seen: an
    // error inside the connect call itself), which would leave them with
    // no connection and an error box after saying yes.
    static constexpr int reopenTries = 3;
    int m_reopensLeft = 0;
    quint64 m_opened = 0; // one for each open(): a retry of an older one is not made
    void reopenLater();
};

QString windowsSocketErrorText(const QString &systemText, int code, const QString &api);
QString asynchronousErrorText(int code);

} // namespace chat
