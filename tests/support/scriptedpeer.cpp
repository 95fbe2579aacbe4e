/*
 * Plays the server's end of one loopback connection under the test's control. Socket signals fill
 * a queue of reads and a gone flag, while the waiting methods keep the event loop turning so that
 * those signals arrive. Reads that come early stay queued until nextReceived takes them.
 */
#include "scriptedpeer.h"

#include <QTest>

#include <sys/socket.h>

ScriptedPeer::ScriptedPeer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        QTcpSocket *socket = m_server.nextPendingConnection();
        // The first socket stays set after it disconnects, so later connections are turned away
        // too.
        if (m_client) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_client = socket;
        m_gone = false;
        connect(socket, &QIODevice::readyRead, this, [this, socket] { m_reads.append(socket->readAll()); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { m_gone = true; });
    });
}

bool ScriptedPeer::waitForClient(int ms)
{
    return QTest::qWaitFor([this] { return m_client != nullptr; }, ms);
}

void ScriptedPeer::send(const QByteArray &message)
{
    if (!m_client)
        return;
    m_client->write(message);
    m_client->flush();
}

QByteArray ScriptedPeer::nextReceived(int ms)
{
    if (!QTest::qWaitFor([this] { return m_reads.size() > m_taken; }, ms))
        return {};
    // The index moves instead of the list shrinking: with two reads and one taken, this returns
    // the second.
    return m_reads.at(m_taken++);
}

bool ScriptedPeer::waitForClientGone(int ms)
{
    return QTest::qWaitFor([this] { return m_gone; }, ms);
}

void ScriptedPeer::dropClient()
{
    // A graceful close: bytes still waiting are written first, unlike the abort in resetClient.
    if (m_client)
        m_client->disconnectFromHost();
}

void ScriptedPeer::resetClient()
{
    if (!m_client)
        return;
    // Linger 0 turns the close into a reset.
    const linger noLinger{1, 0};
    ::setsockopt(int(m_client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    m_client->abort();
}
