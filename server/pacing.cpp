#include "pacing.h"

#include <QTcpSocket>

#include <algorithm>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace server {

Pacer::Pacer(int gapMs, std::function<void(const void *client)> ready, QObject *parent)
    : QObject(parent)
    , m_gapNs(qint64(gapMs) * 1000000)
    , m_gapMs(gapMs)
    , m_ready(std::move(ready))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Pacer::endGaps);
}

void Pacer::startGap(const void *client)
{
    m_waiting.push_back({m_clock.nsecsElapsed() + m_gapNs, client});
    if (!m_timer.isActive())
        m_timer.start(m_gapMs);
}

void Pacer::forget(const void *client)
{
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [client](const Waiting &w) { return w.client == client; }),
                    m_waiting.end());
}

void Pacer::endGaps()
{
    const qint64 now = m_clock.nsecsElapsed();
    std::vector<const void *> ready;
    while (!m_waiting.empty() && m_waiting.front().readyAt <= now) {
        ready.push_back(m_waiting.front().client);
        m_waiting.pop_front();
    }
    if (!m_waiting.empty())
        m_timer.start(int(qMax<qint64>(0, (m_waiting.front().readyAt - now + 999999) / 1000000)));
    // A ready client may write again, and so enter a gap anew, or be
    // dropped, which forgets it: both after the list was taken.
    for (const void *client : ready)
        m_ready(client);
}

void writeNow(QTcpSocket *socket, const QByteArray &message)
{
    qsizetype sent = 0;
#ifdef Q_OS_UNIX
    const auto descriptor = int(socket->socketDescriptor());
    if (descriptor >= 0) {
        const ssize_t n = ::send(descriptor, message.constData(), size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent = n;
    }
#endif
    if (sent < message.size()) {
        // Also where the system refused: Qt meets the same error and
        // reports it as it would any other.
        socket->write(message.constData() + sent, message.size() - sent);
        socket->flush();
    }
}

} // namespace server
