#include "server/delivery/pacing.h"

#include <algorithm>
#include <vector>

namespace server {

Pacer::Pacer(int gapMs, std::function<void(const void *client)> ready, QObject *parent)
    : QObject(parent)
    , m_gapNs(qint64(gapMs) * 1000000)
    , m_ready(std::move(ready))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Pacer::wakeDue);
}

void Pacer::wakeAt(const void *client, qint64 atNs)
{
    auto at = m_waiting.end();
    while (at != m_waiting.begin() && std::prev(at)->readyAt > atNs)
        --at;
    const bool first = at == m_waiting.begin();
    m_waiting.insert(at, {atNs, client});
    if (first)
        arm(now());
}

void Pacer::forget(const void *client)
{
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [client](const Waiting &w) { return w.client == client; }),
                    m_waiting.end());
}

void Pacer::arm(qint64 now)
{
    if (m_waiting.empty()) {
        m_timer.stop();
        return;
    }
    // Rounded up: a gap is a least time, never cut short.
    m_timer.start(int(qMax<qint64>(0, (m_waiting.front().readyAt - now + 999999) / 1000000)));
}

void Pacer::wakeDue()
{
    const qint64 t = now();
    std::vector<const void *> ready;
    while (!m_waiting.empty() && m_waiting.front().readyAt <= t) {
        ready.push_back(m_waiting.front().client);
        m_waiting.pop_front();
    }
    arm(t);
    // A ready client may write again, and so wait anew, or be dropped,
    // which forgets it: both after the list was taken.
    for (const void *client : ready)
        m_ready(client);
}

} // namespace server
