#pragma once

#include "server/cluster/natstransport.h"
#include "server/log/log.h"
#include "server/stores/jetstreamlink.h"
#include "server/stores/mailboxes.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <deque>
#include <functional>
#include <memory>

struct __jsCtx;

namespace server {

// The boxes of a chat of several servers, in a NATS JetStream stream of the
// chat: one subject for each owner, named by the chat key, so that NATS
// users without it learn no nick; each line sealed with the chat key for its
// subject, so that one cannot be read, forged, or moved to another owner.
// The stream's sequence numbers the lines across every server.
class JetStreamMailboxes : public Mailboxes
{
public:
    // With a connection of its own, as the bindings have: asked from one
    // thread at a time, the same as theirs.
    // `mostTotalBytes`: what the chat's stream holds at most, enforced by
    // JetStream itself, which refuses a line past it; -1: no limit.
    // On a link of its own, or on one shared with the bindings.
    explicit JetStreamMailboxes(const NatsTransport::Settings &link, qint64 mostTotalBytes = -1,
                                std::shared_ptr<JetStreamLink> shared = {});
    ~JetStreamMailboxes() override;
    JetStreamMailboxes(const JetStreamMailboxes &) = delete;
    JetStreamMailboxes &operator=(const JetStreamMailboxes &) = delete;

    // Makes the stream if the chat has none yet; false, and why, when that
    // cannot be done now (it is tried again at the next use).
    bool prepare(QString *problem);

    Kept keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey, const Line &line,
              const Limits &limits) override;
    std::optional<QList<Line>> waiting(const QString &owner, const QByteArray &ownerKey, qint64 afterId = 0,
                                       int most = -1) override;
    bool removeUpTo(const QString &owner, const QByteArray &ownerKey, qint64 lastId) override;
    int clear(const QString &owner) override;
    QList<std::pair<Box, Line>> expire(qint64 keptBeforeMs) override;
    QList<Box> all() override;

private:
    struct Entry
    {
        Box box;
        Line line;
        // Its own, inside its seal: a copy someone made on NATS has another
        // sequence number, never another id.
        QByteArray id;
    };
    __jsCtx *context(QString *problem = nullptr);
    QByteArray subjectOf(const QString &owner) const;
    // Every line on a subject (a wildcard for all), from `from` on, in
    // order; nothing when JetStream does not answer.
    std::optional<QList<Entry>> read(const QByteArray &subject, quint64 from = 1, qint64 keptBeforeMs = -1);
    // One owner's, through a consumer that streams them: a request a line
    // would make a storm of owners wait for JetStream's round trips.
    // `given`, when asked: the ids the owner's receipts on the subject name.
    std::optional<QList<Entry>> readOwner(const QByteArray &subject, quint64 from, int most,
                                          QSet<QByteArray> *given = nullptr);
    // Each line on `subject` (a wildcard for all) from `from` up to `end`,
    // a sequence the caller learnt of the stream, handed to `each`; false
    // when JetStream stopped answering before the end.
    bool consume(const QByteArray &subject, quint64 from, quint64 end, int most, QSet<QByteArray> *given,
                 const std::function<void(Entry &&)> &each);
    // The bytes of each sender's lines in the whole stream, anew.
    bool countSenders();
    // Each of them, a request each: for the rare clear and expiry.
    bool remove(const QList<qint64> &ids);
    // A line, or nothing; a receipt (see removeUpTo) adds the ids it names
    // to `given`, when asked.
    std::optional<Entry> opened(const QByteArray &subject, const QByteArray &sealed, quint64 sequence,
                                QSet<QByteArray> *given = nullptr);

    QByteArray m_chat;
    cluster::ChatKey m_chatKey;
    QByteArray m_stream;
    std::shared_ptr<JetStreamLink> m_link;
    bool m_streamMade = false;
    OnceLog m_warned;
    qint64 m_mostTotalBytes;
    // The ids of lines this server gave their owners, newest last: a copy
    // put on the stream after its line was read is dropped too.
    QSet<QByteArray> m_given;
    std::deque<QByteArray> m_givenOrder;
    void noteGiven(const QByteArray &id);
    // Read for an owner, by sequence, until it reached them or was left.
    QHash<qint64, std::pair<QString, QByteArray>> m_read;
    // What the owner's last receipt named, as read with its box.
    QHash<QString, QSet<QByteArray>> m_receipts;
    // Each sender's bytes at the last count, and what this server kept since.
    QHash<QByteArray, qint64> m_senderBytes;
    QElapsedTimer m_sendersCounted;
    static constexpr qint64 sendersCountedForMs = 60 * 1000;
};

} // namespace server
