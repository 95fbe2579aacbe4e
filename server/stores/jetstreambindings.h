#pragma once

#include "server/cluster/natstransport.h"
#include "server/log/log.h"
#include "server/stores/jetstreamlink.h"
#include "server/stores/nickbindings.h"

#include <QElapsedTimer>

#include <QHash>
#include <QSet>

#include <memory>

namespace server {


// The bindings of a chat of several servers, in a NATS JetStream key-value
// bucket of the chat, each entry named and sealed with the chat key so that
// NATS users without it learn no nick and change no binding. A nick is claimed with create-if-absent, so two
// servers can never bind it to two keys at once. While the bucket cannot be
// reached, nothing is bound: a new bound nick is refused with a line rather
// than bound twice, and the bindings this server has seen still hold.
class JetStreamNickBindings : public NickBindings
{
public:
    // With a connection of its own to the link's NATS, so that waiting for
    // JetStream never holds up the link: the bindings may be asked from
    // another thread than the link's (one thread at a time).
    // On a link of its own, or on one shared with the kept lines.
    JetStreamNickBindings(const NatsTransport::Settings &link, int expiryDays,
                          std::shared_ptr<JetStreamLink> shared = {});
    ~JetStreamNickBindings() override;

    // Makes the bucket if the chat has none yet. False, and why, when that
    // cannot be done now; `noJetStream` when it never can: that NATS has
    // no JetStream.
    bool prepare(QString *problem, bool *noJetStream);

    std::optional<Binding> find(const QString &folded, bool *unavailable) override;
    Claim claim(const QString &folded, const Binding &binding) override;
    void seen(const QString &folded, const Binding &known, qint64 whenMs) override;
    bool release(const QString &folded) override;
    QList<Binding> all() override;
    // The bindings this server has seen: walking the bucket for each new
    // binding would cost a request an entry.
    int heldBy(const QByteArray &key) override;
    // What changed in the bucket since the last look: bindings of other
    // servers are learnt, and one this server knows that someone without
    // the chat key deleted or purged is written back at once, before
    // another key could claim the nick on a server that never saw it.
    void audit() override;

private:
    struct Store;
    // The chat's key-value bucket on NATS.
    QByteArray bucketName() const;
    // Why not, when asked.
    Store *store(QString *problem = nullptr, bool *noJetStream = nullptr);

    // A request NATS left unanswered: the next wait this long.
    void answered(int status);
    static constexpr int restMs = 3000;

    QByteArray m_chat;
    cluster::ChatKey m_chatKey;
    Store *m_store;
    QElapsedTimer m_resting;

    // What this server has seen bound, for while the bucket is away: a nick
    // it knows to be bound stays its key's even then, and a binding someone
    // deleted or replaced behind the servers' backs is put back.
    struct Known
    {
        Binding binding;
        qint64 afterMs = 0;
    };
    QHash<QString, Known> m_known;
    OnceLog m_warned;
};

} // namespace server
