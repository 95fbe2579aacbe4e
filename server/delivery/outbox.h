#pragma once

#include "server/delivery/pacing.h"

#include <QByteArray>

#include <cstdint>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class QSocketNotifier;

namespace server {

class RecordSealer;

// What waits to be written to one client, and how it is written: the
// outbox that holds it writes to the client's socket itself, on the thread
// the outbox lives on.
struct Mailbox
{
    // The connection's own handle for writing, the outbox's to close.
    int descriptor = -1;
    // Over TLS, what seals each message.
    std::unique_ptr<RecordSealer> sealer;
    // Messages framed by their length: no gap between them, and those of
    // one turn of the loop leave in one write.
    bool framed = false;
    // Listed to be written at the end of this turn.
    bool soon = false;
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    // What the system did not take yet, already sealed, and how many
    // messages it ends.
    QByteArray unsent;
    int unsentMessages = 0;
    // Armed while there is something unsent.
    QSocketNotifier *writable = nullptr;
    // When the gap after the last write ends, on the pacer's clock.
    qint64 gapEndsNs = 0;
    // The pacer wakes it at the gap's end.
    bool waitsForGap = false;
    // A user list is due: built when the client's turn comes, so it is the
    // list as it is then.
    bool listWanted = false;
    // Refused: what is queued still goes out, then the connection closes.
    bool closeWhenDrained = false;
    // The end is written: nothing more goes out.
    bool ended = false;
    // The client updated its key and asked for the server's: the answer
    // goes before the next record.
    bool keyUpdateDue = false;
    QElapsedTimer lastList;
    QTimer *listWait = nullptr;
    // Since when what was written has stopped leaving for the client.
    QElapsedTimer stalledSince;

    Mailbox();
    ~Mailbox();
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;
};

// Every client's outgoing messages: one at a time with a gap between two,
// since the protocol has no framing; "#U" coalesced, at most one waiting
// and at most one every listIntervalMs per client, the last change always
// delivered; and a client that reads nothing dropped before its queue
// costs the server its memory.
class Outbox : public QObject
{
public:
    struct Settings
    {
        // With the low-delay option on both ends a short gap keeps messages
        // apart: 5 ms measured no merged read up to 100 messages a second to
        // each client, where 15 ms queued 50 a second for up to 170 ms.
        int gapMs = 5;
        // A framed client's messages wait this long after its last write,
        // so that those of a busy room leave together: fewer writes, for a
        // little latency. 0: each turn's leave at its end.
        int framedWaitMs = 0;
        // A client that reads nothing is dropped once this much waits for it.
        qint64 maxQueuedBytes = 64 * 1024 * 1024;
        // At most one user list to a client in this time; the last change
        // always reaches it.
        int listIntervalMs = 200;
        // A client that has taken nothing off the wire for this long reads
        // nothing, and is dropped before its queue grows to the limit: the
        // machine's memory for sockets is shared by all.
        int stallMs = 15000;
    };
    struct Hooks
    {
        // The user list as it is now, "#U" and all.
        std::function<QByteArray()> userList;
        // The client reads nothing, or its socket failed: the outbox has
        // closed it, and writes nothing more to it.
        std::function<void(Mailbox *, const char *why)> drop;
        // What was queued has left, and the end with it (closeWhenDrained).
        std::function<void(Mailbox *)> ended;
        // This many messages left for the system (or were given up).
        std::function<void(int messages)> left;
    };

    Outbox(const Settings &settings, Hooks hooks, QObject *parent = nullptr);

    // Writes to `descriptor` from now on, sealed by `sealer` if there is one.
    void open(Mailbox *mailbox, int descriptor, std::unique_ptr<RecordSealer> sealer, bool framed);
    // Nothing more is written or timed for the client; its queue is given
    // up. The mailbox stays the caller's, and closes the descriptor.
    void close(Mailbox *mailbox);
    bool isOpen(const Mailbox *mailbox) const { return m_open.contains(mailbox); }

    void post(Mailbox *mailbox, const QByteArray &message);
    void postToMany(std::span<Mailbox *const> mailboxes, const QByteArray &message);
    void wantList(Mailbox *mailbox);
    // What is queued goes out, then the connection is closed.
    void closeWhenDrained(Mailbox *mailbox);
    // The next record is under the sealer's next key, told first.
    void updateKey(Mailbox *mailbox);
    // Over TLS, the alert goes out after what is on its way (a record cut
    // off half-way is finished first), as far as the system takes it now;
    // then the connection is closed, its queue given up. `fatal` false is
    // close_notify, the answer to a client's own.
    void closeWithAlert(Mailbox *mailbox, bool fatal, std::uint8_t description);

private:
    void pump(Mailbox *mailbox);
    // Written at the end of this turn of the loop: a framed client's
    // messages, and what was asked for while a batch was on its way.
    void soon(Mailbox *mailbox);
    void writeSoonOnes();
    // What is due for each of them, made ready and then written.
    void writeOut(std::span<Mailbox *const> mailboxes);
    // A framed client's next records, into the batch.
    void readyFramed(Mailbox *mailbox);
    // An unframed client's next message, if its gap is over.
    void readyOne(Mailbox *mailbox);
    void sendReady();
    bool hasWaiting(const Mailbox *mailbox) const;
    // Out to the system whole, held for later, or the client is gone.
    enum class Written { Out, Held, Gone };
    // False if the client was dropped for it.
    bool sealInto(Mailbox *mailbox, std::span<const QByteArrayView> pieces, QByteArray *out);
    // Only within a batch: what left is told at its end.
    Written sendOut(Mailbox *mailbox, QByteArrayView bytes, int messages);
    Written sendUnsent(Mailbox *mailbox);
    void endConnection(Mailbox *mailbox);
    void gapEnded(const void *mailbox);
    void onWritable(Mailbox *mailbox);
    void fail(Mailbox *mailbox, const char *why);
    void dropStalled();

    Settings m_settings;
    Hooks m_hooks;
    QSet<const Mailbox *> m_open;
    Pacer m_pacer;
    QTimer m_stallCheck;
    std::vector<Mailbox *> m_soon; // framed, to write at the end of this turn
    // A batch of framed messages: each behind its header, as they lie.
    std::vector<QByteArrayView> m_pieces;
    std::array<std::array<char, 4>, 64> m_headers{};
    // What one writeOut() sends, in order: in the clear, or records in
    // the batch, which is sent or kept as a client's unsent bytes before
    // the next one is made.
    struct Ready
    {
        Mailbox *mailbox;
        QByteArray clear;
        qsizetype begin; // in the batch; -1: the clear message
        qsizetype size;
        int messages;
    };
    QByteArray m_batch;
    std::vector<Ready> m_ready;
    bool m_inBatch = false;
    // Messages of this batch that left, or were given up on the way.
    int m_left = 0;
    QByteArray m_list;
    QTimer m_endOfTurn;
};

} // namespace server
