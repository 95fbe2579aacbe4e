#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

class QTcpSocket;

namespace server {

// Keeps the messages to one client apart: the protocol has no framing, so a
// client takes each read as one message. After each write a client waits
// out the same gap; so clients leave their gap in the order they entered
// it, and one timer serves them all instead of one per client.
class Pacer : public QObject
{
public:
    // `ready` is called with a client whose gap has ended.
    Pacer(int gapMs, std::function<void(const void *client)> ready, QObject *parent = nullptr);

    void startGap(const void *client);
    // The client is gone: it never comes out of its gap.
    void forget(const void *client);

private:
    void endGaps();

    struct Waiting
    {
        qint64 readyAt; // ns on m_clock
        const void *client;
    };
    qint64 m_gapNs;
    int m_gapMs;
    std::function<void(const void *)> m_ready;
    std::deque<Waiting> m_waiting;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// Hands a message to the system at once. Qt's own buffered write arms and
// disarms the socket's write notifier for every message, which with a
// thousand sockets costs more than the write itself; only what the system
// does not take now goes through Qt's buffer, which then drains it.
void writeNow(QTcpSocket *socket, const QByteArray &message);

} // namespace server
