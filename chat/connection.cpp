#include "connection.h"

#include "clearanswer.h"

#include "wire/framing.h"
#include "wire/chatsocket.h"
#include "wire/tlsidentity.h"
#include "platform/failure.h"
#include "wire/socketerrors.h"

#include <QScopeGuard>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace chat {

QString socketErrorLine(int code)
{
    return QStringLiteral("Socket error (%1)").arg(code);
}

QString encryptedLine(const QString &shortFingerprint)
{
    return QStringLiteral("Соединение зашифровано, ключ сервера %1").arg(shortFingerprint);
}

QString tlsFailureLine(const QString &why)
{
    return QStringLiteral("Шифрованное соединение не установлено: %1").arg(why);
}

QString tlsFailureReason(QAbstractSocket::SocketError error, const QString &detail)
{
    const auto says = [&](std::initializer_list<const char *> reasons) {
        return std::any_of(reasons.begin(), reasons.end(),
                           [&](const char *r) { return detail.contains(QLatin1String(r), Qt::CaseInsensitive); });
    };
    if (error == QAbstractSocket::RemoteHostClosedError || says({"unexpected eof"}))
        return QStringLiteral("сервер закрыл соединение во время согласования шифрования");
    if (error == QAbstractSocket::SocketTimeoutError)
        return QStringLiteral("сервер не закончил согласование шифрования вовремя");
    if (says({"wrong version number", "packet length too long", "record layer failure", "http request"}))
        return clearAnswerReason();
    if (says({"unsupported protocol", "protocol version", "no protocols available", "version too low"}))
        return QStringLiteral("сервер не поддерживает TLS 1.3");
    if (says({"certificate", "unknown ca", "bad signature"}))
        return QStringLiteral("сертификат не принят");
    if (says({"handshake failure", "no shared cipher", "no suitable signature", "insufficient security"}))
        return QStringLiteral("клиент и сервер не договорились о способе шифрования");
    return QStringLiteral("ошибка согласования шифрования (%1)").arg(detail);
}

std::optional<QString> tlsBrokenReason(QAbstractSocket::SocketError error, const QString &detail)
{
    const auto says = [&](const char *reason) { return detail.contains(QLatin1String(reason), Qt::CaseInsensitive); };
    const bool alerted = says("alert");
    if (!alerted && error != QAbstractSocket::SslInternalError && error != QAbstractSocket::SslInvalidUserDataError)
        return std::nullopt;
    // OpenSSL's words: "decryption failed or bad record mac" when our end
    // found a record that does not open, "sslv3 alert bad record mac" when
    // the server did.
    const bool tampered = says("bad record mac") || says("decryption failed");
    if (tampered && alerted)
        return QStringLiteral("сервер получил от клиента искажённые данные: их изменили по дороге");
    if (tampered)
        return QStringLiteral("данные от сервера искажены по дороге");
    if (alerted)
        return QStringLiteral("сервер прервал шифрованное соединение (%1)").arg(detail);
    return QStringLiteral("ошибка шифрованного соединения (%1)").arg(detail);
}

QString tlsBrokenLine(const QString &why)
{
    return QStringLiteral("Шифрованное соединение прервано: %1").arg(why);
}

QString tlsBrokenText(const QString &why)
{
    return QStringLiteral("Шифрованное соединение с сервером прервано: %1. Это не обрыв сети: кто-то между вами и "
                          "сервером мог вмешаться в передачу; если это повторится, сообщите администратору.")
        .arg(why);
}

QString clearAnswerReason()
{
    return QStringLiteral("сервер ответил без шифрования: на этом порту, видимо, принимают незашифрованные "
                          "подключения");
}

QString tlsFailureText(const QString &why)
{
    return QStringLiteral("Не удалось установить шифрованное соединение с сервером (%1). Проверьте порт и флажок "
                          "«Шифрование (TLS)» в настройках: сервер может принимать шифрованные подключения на другом "
                          "порту, обычно 5001.")
        .arg(why);
}

QString windowsSocketErrorText(const QString &systemText, int code, const QString &api)
{
    return QStringLiteral("Windows socket error: %1 (%2), on API '%3'").arg(systemText).arg(code).arg(api);
}

QString asynchronousErrorText(int code)
{
    return QStringLiteral("Asynchronous socket error %1").arg(code);
}

Connection::Connection(QObject *parent)
    : QObject(parent)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(defaultConnectTimeout);
    connect(&m_connectTimer, &QTimer::timeout, this, platform::guarded(this, &Connection::onConnectTimeout));
    connect(&m_incoming, &wire::ReadJoiner::message, this, &Connection::read);
}

Connection::~Connection()
{
    close();
}

void Connection::open(const QString &host, quint16 port)
{
    emit lookup();
    dropSocket();
    m_established = false;
    if (host.isEmpty()) {
        emit errorLine(wire::NoAddressSpecified);
        emit disconnected();
        return report(QStringLiteral("No address specified"));
    }

    m_host = host;
    m_port = port;
    m_quietConnecting = false;
    m_reopensLeft = 0;
    ++m_opened;
    startAttempt();
}

void Connection::startAttempt()
{
    m_held.clear();
    m_handshaking = false;
    m_lostWhileJudging = false;
    m_framed = false;
    m_frames = wire::FrameReader(maxFramedBytes);
    if (m_encryption) {
        auto *tls = new QSslSocket(this);
        // Our own server then frames every message: nothing is joined by
        // time, and no gap is needed between two.
        QSslConfiguration configuration = tls->sslConfiguration();
        configuration.setAllowedNextProtocols({wire::framedProtocol.toByteArray()});
        tls->setSslConfiguration(configuration);
        tls->setPrivateKey(m_encryption->key);
        tls->setLocalCertificate(m_encryption->certificate);
        // Before 1.3 the client's certificate, its key, crossed in clear.
        tls->setProtocol(QSsl::TlsV1_3OrLater);
        m_vouched = true;
        // Judged once the handshake is done, by the trust question: a
        // self-made server certificate is the rule on a LAN.
        connect(tls, &QSslSocket::sslErrors, this, [this, tls] {
            m_vouched = false;
            tls->ignoreSslErrors();
        });
        connect(tls, &QSslSocket::encrypted, this, &Connection::onEncrypted);
        m_socket = tls;
    } else {
        m_socket = new QTcpSocket(this);
    }
    connect(m_socket, &QAbstractSocket::stateChanged, this, &Connection::onStateChanged);
    connect(m_socket, &QAbstractSocket::connected, this, &Connection::onConnected);
    connect(m_socket, &QAbstractSocket::disconnected, this, &Connection::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, platform::guarded(this, &Connection::onError));
    connect(m_socket, &QIODevice::readyRead, this, &Connection::onReadyRead);
    m_inConnectCall = true;
    m_connectCallFailure.reset();
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket.data()))
        tls->connectToHostEncrypted(m_host, m_port);
    else
        m_socket->connectToHost(m_host, m_port);
    m_inConnectCall = false;
    if (m_connectCallFailure) {
        if (m_reopensLeft > 0)
            return reopenLater();
        const SocketFailure failure = *m_connectCallFailure;
        m_connectCallFailure.reset();
        dropSocket();
        emit disconnected();
        return report(windowsSocketErrorText(failure.text, failure.code, QStringLiteral("connect")));
    }
}

void Connection::close()
{
    // An attempt to be made again is not made after this.
    m_reopensLeft = 0;
    ++m_opened;
    if (!m_established)
        return;
    m_socket->flush();
    endConnection();
}

void Connection::send(const QByteArray &message)
{
    if (!m_established)
        return;
    // Answers to what one read brought leave together, after it: each write
    // is a TLS record, and the server counts records as it counts lines.
    if (m_gathering) {
        m_gathered += wire::frame(message);
        return;
    }
    // Flushing at once turns the system's answer to this write into an
    // answer to Send, the way a direct send call would give it.
    m_inSend = true;
    m_sendFailure.reset();
    if (m_socket->write(m_framed ? wire::frame(message) : message) < 0 && !m_sendFailure)
        m_sendFailure = SocketFailure{wire::socketErrorCode(m_socket->error(), m_socket->errorString()),
                                      m_socket->errorString()};
    else
        m_socket->flush();
    m_inSend = false;
    if (m_sendFailure) {
        const SocketFailure failure = *m_sendFailure;
        m_sendFailure.reset();
        emit errorLine(failure.code);
        endConnection();
        throw platform::Failure(windowsSocketErrorText(failure.text, failure.code, QStringLiteral("send")));
    }
}

void Connection::onStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectingState) {
        m_connectTimer.start();
        if (!std::exchange(m_quietConnecting, false))
            emit connecting();
    }
}

bool Connection::isEncrypted() const
{
    const auto *tls = qobject_cast<const QSslSocket *>(m_socket.data());
    return m_established && tls && tls->isEncrypted();
}

void Connection::onConnected()
{
    // Over TLS the connection counts once its server is trusted; the
    // connect time-out runs on through the handshake.
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket.data())) {
        m_handshaking = true;
        auto *watch = new ClearAnswerWatch(*tls);
        connect(watch, &ClearAnswerWatch::answeredInClear, this,
                platform::guarded(this, &Connection::onAnsweredInClear));
        return;
    }
    establish();
}

void Connection::onAnsweredInClear()
{
    if (m_handshaking && !m_judging && sender() && sender()->parent() == m_socket)
        failHandshake(clearAnswerReason());
}

void Connection::onEncrypted()
{
    m_connectTimer.stop();
    // Not asked here: the question may wait minutes for the user in a box
    // of its own event loop, and a close meanwhile would take the socket
    // from under the TLS code that is emitting this.
    const QPointer<QObject> done = sender();
    QMetaObject::invokeMethod(
        this,
        [this, done] {
            if (done && done == m_socket)
                platform::runGuarded([this] { judgeServer(); });
        },
        Qt::QueuedConnection);
}

void Connection::judgeServer()
{
    auto *tls = qobject_cast<QSslSocket *>(m_socket.data());
    if (!tls || !tls->isEncrypted() || !m_handshaking || m_judging)
        return;
    const QSslCertificate server = tls->peerCertificate();
    QPointer<QSslSocket> judged = tls;
    m_judging = true;
    m_lostWhileJudging = false;
    bool trusted = false;
    {
        const auto answered = qScopeGuard([this] { m_judging = false; });
        trusted = m_encryption && m_encryption->trust && m_encryption->trust(server, m_vouched);
    }
    // Another attempt may have begun while the user was asked.
    if (judged != m_socket || !judged)
        return;
    const bool lost = std::exchange(m_lostWhileJudging, false) || judged->state() != QAbstractSocket::ConnectedState;
    if (!trusted) {
        dropSocket();
        emit untrusted();
        emit disconnected();
        return;
    }
    if (lost) {
        // The server gave up waiting for the answer. The key is trusted
        // now, so the next attempt goes through without a question; its
        // lookup and connecting lines were written already.
        dropSocket();
        m_quietConnecting = true;
        m_reopensLeft = reopenTries;
        startAttempt();
        return;
    }
    m_reopensLeft = 0;
    m_framed = tls->sslConfiguration().nextNegotiatedProtocol() == wire::framedProtocol;
    establish();
    emit encrypted(wire::publicKeyDigest(server));
    if (!m_held.isEmpty())
        take(std::exchange(m_held, {}));
}

void Connection::reopenLater()
{
    m_connectCallFailure.reset();
    dropSocket();
    // 100, 300, 900 ms: a moment for a busy machine, short for a person.
    static constexpr int pausesMs[reopenTries] = {100, 300, 900};
    const int pause = pausesMs[reopenTries - m_reopensLeft];
    --m_reopensLeft;
    QTimer::singleShot(pause, this, [this, opened = m_opened] {
        if (opened != m_opened || m_socket || m_established)
            return;
        m_quietConnecting = true;
        platform::runGuarded([this] { startAttempt(); });
    });
}

void Connection::failHandshake(const QString &why)
{
    dropSocket();
    emit tlsFailed(why);
    emit disconnected();
    report(tlsFailureText(why));
}

void Connection::establish()
{
    m_handshaking = false;
    m_connectTimer.stop();
    wire::tuneChatSocket(*m_socket);
    m_probe = wire::StreamProbe(*m_socket);
    m_established = true;
    emit connected();
}

void Connection::onDisconnected()
{
    if (m_judging)
        return void(m_lostWhileJudging = true);
    m_incoming.flush();
    if (m_inSend) {
        if (!m_sendFailure)
            m_sendFailure = SocketFailure{wire::ConnectionReset, m_socket->errorString()};
        return;
    }
    if (m_established)
        endConnection();
}

void Connection::onError(QAbstractSocket::SocketError error)
{
    // The user is still deciding; the answer decides what the loss means.
    if (m_judging)
        return void(m_lostWhileJudging = true);
    m_incoming.flush();
    const QString text = m_socket->errorString();
    const int code = wire::socketErrorCode(error, text);
    if (m_inConnectCall && error != QAbstractSocket::HostNotFoundError) {
        if (!m_connectCallFailure)
            m_connectCallFailure = SocketFailure{code, text};
        return;
    }
    if (m_inSend) {
        if (!m_sendFailure)
            m_sendFailure = SocketFailure{code, text};
        return;
    }
    // The attempt made again after a yes failed before it was up: again,
    // a moment later, while tries are left.
    if (!m_established && m_reopensLeft > 0 && error != QAbstractSocket::HostNotFoundError)
        return reopenLater();
    if (!m_established && m_handshaking) {
        // Reached, but the two ends do not speak TLS together (a plain
        // server, the wrong port, a certificate refused): no socket failure.
        return failHandshake(tlsFailureReason(error, text));
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // A peer that closes the stream ends the connection; the
        // disconnected notification that follows writes its line.
        if (!m_established || !m_probe.wasReset())
            return;
        // A reset is a receive that failed: its error line, the connection
        // closed, and the failure reported.
        emit errorLine(wire::ConnectionReset);
        endConnection();
        return report(windowsSocketErrorText(wire::connectionResetText(), wire::ConnectionReset, QStringLiteral("recv")));
    }

    if (m_established && qobject_cast<QSslSocket *>(m_socket.data())) {
        if (const std::optional<QString> broken = tlsBrokenReason(error, text)) {
            emit tlsBroken(*broken);
            endConnection();
            return report(tlsBrokenText(*broken));
        }
    }
    emit errorLine(code);
    if (error == QAbstractSocket::HostNotFoundError) {
        dropSocket();
        emit disconnected();
        return report(windowsSocketErrorText(text, code, QStringLiteral("ASync Lookup")));
    }
    // An error on an established connection leaves nothing usable behind,
    // so it is closed rather than claimed as still connected.
    if (m_established)
        endConnection();
    else
        dropSocket();
    report(asynchronousErrorText(code));
}

void Connection::onReadyRead()
{
    if (!m_established) {
        m_held += m_socket->readAll();
        return;
    }
    take(m_socket->readAll());
}

void Connection::take(const QByteArray &bytes)
{
    if (!m_framed) {
        m_incoming.add(bytes);
        return;
    }
    // Each frame is one message; one too long for any line is dropped.
    const QPointer<QTcpSocket> socket = m_socket;
    m_gathering = true;
    const auto sendGathered = qScopeGuard([this, socket] {
        m_gathering = false;
        const QByteArray gathered = std::exchange(m_gathered, {});
        // What was read may have ended the connection.
        if (m_socket != socket || gathered.isEmpty() || !m_established)
            return;
        if (m_socket->write(gathered) < 0) {
            emit errorLine(wire::socketErrorCode(m_socket->error(), m_socket->errorString()));
            endConnection();
            return;
        }
        m_socket->flush();
    });
    for (const wire::FrameReader::Piece &piece : m_frames.add(bytes)) {
        if (!piece.oversized)
            emit read(piece.bytes);
        if (m_socket != socket)
            return;
    }
}

void Connection::onConnectTimeout()
{
    if (!m_socket || m_established)
        return;
    if (m_handshaking)
        return failHandshake(tlsFailureReason(QAbstractSocket::SocketTimeoutError, {}));
    // Fails the way a refused attempt fails, with the timed-out number.
    dropSocket();
    emit errorLine(wire::TimedOut);
    report(asynchronousErrorText(wire::TimedOut));
}

void Connection::report(const QString &text)
{
    if (!m_quiet)
        throw platform::Failure(text);
}

void Connection::dropSocket()
{
    m_connectTimer.stop();
    m_handshaking = false;
    // What came before the end is a message like any other, and comes
    // before the end's own lines.
    m_incoming.flush();
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    m_probe = wire::StreamProbe();
}

void Connection::endConnection()
{
    m_established = false;
    dropSocket();
    emit disconnected();
}

} // namespace chat
