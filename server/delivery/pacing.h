#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

namespace server {

// Keeps the messages to one client apart: the protocol has no framing, so a
// client takes each read as one message, and two writes need a gap between
// them. Only a client with something waiting is woken at its gap's end: in
// a quiet room a line reaches everyone with nothing timed after it, since a
// wake-up of the event loop looks at every socket of the server.
class Pacer : public QObject
{
public:
    // `ready` is called with a client whose gap has ended.
    Pacer(int gapMs, std::function<void(const void *client)> ready, QObject *parent = nullptr);

    qint64 now() const { return m_clock.nsecsElapsed(); }
    qint64 gapNs() const { return m_gapNs; }
    // Calls `ready` for the client once the clock passes `atNs`.
    void wakeAt(const void *client, qint64 atNs);
    // The client is gone: it is never woken.
    void forget(const void *client);

private:
    void wakeDue();
    void arm(qint64 now);

    struct Waiting
    {
        qint64 readyAt; // ns on m_clock
        const void *client;
    };
    qint64 m_gapNs;
    std::function<void(const void *)> m_ready;
    // By readyAt. Gaps are all one length, so a client almost always joins
    // at the back.
    std::deque<Waiting> m_waiting;
    QTimer m_timer;
    QElapsedTimer m_clock;
};


} // namespace server
