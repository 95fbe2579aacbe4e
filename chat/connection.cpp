#include "connection.h"

#include "wire/chatsocket.h"
#include "platform/failure.h"
#include "wire/socketerrors.h"

namespace chat {

QString socketErrorLine(int code)
{
    return QStringLiteral("Socket error (%1)").arg(code);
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

    m_socket = new QTcpSocket(this);
    connect(m_socket, &QAbstractSocket::stateChanged, this, &Connection::onStateChanged);
    connect(m_socket, &QAbstractSocket::connected, this, &Connection::onConnected);
    connect(m_socket, &QAbstractSocket::disconnected, this, &Connection::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, platform::guarded(this, &Connection::onError));
    connect(m_socket, &QIODevice::readyRead, this, &Connection::onReadyRead);
    m_inConnectCall = true;
    m_connectCallFailure.reset();
    m_socket->connectToHost(host, port);
    m_inConnectCall = false;
    if (m_connectCallFailure) {
        const SocketFailure failure = *m_connectCallFailure;
        m_connectCallFailure.reset();
        dropSocket();
        emit disconnected();
        return report(windowsSocketErrorText(failure.text, failure.code, QStringLiteral("connect")));
    }
}

void Connection::close()
{
    if (!m_established)
        return;
    m_socket->flush();
    endConnection();
}

void Connection::send(const QByteArray &message)
{
    if (!m_established)
        return;
    // Flushing at once turns the system's answer to this write into an
    // answer to Send, the way a direct send call would give it.
    m_inSend = true;
    m_sendFailure.reset();
    if (m_socket->write(message) < 0 && !m_sendFailure)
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
        emit connecting();
    }
}

void Connection::onConnected()
{
    m_connectTimer.stop();
    wire::tuneChatSocket(*m_socket);
    m_probe = wire::StreamProbe(*m_socket);
    m_established = true;
    emit connected();
}

void Connection::onDisconnected()
{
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
    m_incoming.add(m_socket->readAll());
}

void Connection::onConnectTimeout()
{
    if (!m_socket || m_established)
        return;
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
