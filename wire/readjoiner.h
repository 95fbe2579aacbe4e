#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

namespace wire {

// Joins the reads of one message again. The protocol has no framing, and a
// line longer than one segment reaches the other end in several reads in
// quick succession; the writer keeps two messages apart by a gap longer
// than `settleMs`. So reads that follow each other within that time are one
// message, and a read that comes later starts the next one, even when the
// event loop was too busy to notice the pause in time. A pause seen by a
// reader that was itself held up is no writer's pause: a later read that
// does not start as a message does ("#M", "#P", "#U", "#N") is the rest of
// the one before, and the pause ends nothing while the socket still holds
// bytes (`setMoreWaiting`).
class ReadJoiner : public QObject
{
    Q_OBJECT
public:
    // A message over maxBytes (-1: no limit) is dropped whole, never cut:
    // oversized() tells its first two bytes.
    explicit ReadJoiner(int settleMs, qsizetype maxBytes = -1, QObject *parent = nullptr);

    void add(const QByteArray &bytes);
    void setSettleMs(int ms);
    // Whether bytes have come that were not read yet.
    void setMoreWaiting(std::function<bool()> moreWaiting) { m_moreWaiting = std::move(moreWaiting); }
    // Hands on what has come so far at once, as when the stream ends.
    void flush();
    bool isEmpty() const { return m_pending.isEmpty() && !m_oversized; }

signals:
    void message(const QByteArray &message);
    void oversized(const QByteArray &kind);

private:
    int m_settleMs;
    qsizetype m_maxBytes;
    QByteArray m_pending;
    bool m_oversized = false;
    QByteArray m_oversizedKind;
    QElapsedTimer m_lastRead;
    QTimer m_settle;
    std::function<bool()> m_moreWaiting;
    void settled();
};

} // namespace wire
