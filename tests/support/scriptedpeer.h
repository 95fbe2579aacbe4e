#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A chat server played by the test: listens on 127.0.0.1 at a free port,
// takes one client, sends exact bytes and records every read it gets.
class ScriptedPeer : public QObject
{
    Q_OBJECT
public:
    ScriptedPeer();
    quint16 port() const { return m_server.serverPort(); }
    bool waitForClient(int ms = 5000);
    // One write; the caller waits for the client's reaction before the next,
    // since the protocol has no framing.
    void send(const QByteArray &message);
    // The next read that arrived, waiting for it; empty on time-out.
    QByteArray nextReceived(int ms = 5000);
    bool waitForClientGone(int ms = 5000);
    void dropClient();
    void resetClient();

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QList<QByteArray> m_reads;
    qsizetype m_taken = 0;
    bool m_gone = false;
};
