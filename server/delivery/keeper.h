#pragma once

#include "server/delivery/keptdelivery.h"
#include "server/delivery/questions.h"
#include "server/delivery/writers.h"
#include "server/budgets/lineverdict.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"
#include "server/stores/storethread.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace server {

// The private lines kept for an owner away, on this server: each line to a
// nick bound to a key and held by nobody is kept for that key, its sender
// told; once the owner is here, what was kept goes to it before any live
// private line, which waits behind; and whatever is kept too long goes, its
// senders told. The stores are asked on their own thread, if they have
// one, and their answers come back here on the loop.
//
// Connections are known by their writer's link; what it posts goes through
// the room, which drops what is for a connection gone.
class Keeper : public QObject
{
public:
    struct Settings
    {
        Mailboxes::Limits limits;
        int days = 30;
    };
    struct Room
    {
        // To a connection, if still there.
        std::function<void(Writers::Link, const QByteArray &message)> post;
        // To the user of a nick, on this server or another.
        std::function<void(const QByteArray &nick, const QString &text)> tell;
    };
    // Who a kept line is from: its connection, for the notice, its nick for
    // the label, and its share of the store (its key, or its address).
    struct Sender
    {
        Writers::Link link = 0;
        QByteArray nick;
        QByteArray share;
    };

    // Its questions go into `questions`, which the history's share.
    Keeper(const Settings &settings, Room room, LineBudgets &budgets, Questions &questions, QObject *parent = nullptr);

    // The stores, and the thread to ask them on (null: on this one); none
    // for a server that keeps nothing. What the last ones were asked is
    // dropped, and nothing waits behind it any longer.
    void setStores(NickBindings *bindings, Mailboxes *mailboxes, StoreThread *thread);
    bool keeps() const { return m_mailboxes != nullptr; }

    // A private line to `owner` (a nick key) whom nobody holds now.
    void keep(const QString &owner, const QByteArray &recipient, const QByteArray &line, const Sender &sender);
    // The share of an owner away that lines to it are judged against.
    SenderId awayShare(const QString &owner);

    // A connection named: its nick's key and nick, its client key (none
    // for a plain one), and how it answers for kept lines. Those kept for
    // its key come now.
    void arrived(Writers::Link link, const QString &owner, const QByteArray &nick, const QByteArray &key,
                 KeptDelivery::Asking asking);
    // A live private line to a named connection: now, or behind its kept
    // lines.
    void toOwner(Writers::Link link, const QByteArray &line);
    // A message from a named connection: true when it answered for kept
    // lines, and is nothing else.
    bool answered(Writers::Link link, const QByteArray &message);
    // Gone: what it answered for leaves the store.
    void left(Writers::Link link);

private:
    struct Owner
    {
        QString key; // the nick's
        QByteArray nick;
        QByteArray clientKey;
        std::optional<KeptDelivery> kept;
        std::vector<QByteArray> held;
    };
    struct Due
    {
        QString owner;
        QByteArray recipient;
        Mailboxes::Line line;
        Writers::Link senderLink;
    };
    void keepDue();
    void carryOut(Writers::Link link, KeptDelivery::Steps steps);
    void read(Writers::Link link, const Owner &owner, qint64 after);
    void remove(const Owner &owner, qint64 upTo);
    bool underWay(const Owner &owner) const;
    void releaseHeld(Writers::Link link);
    void sweep();
    void forgetAwayShares();
    Owner *ownerHere(const QString &key, Writers::Link *link);

    Settings m_settings;
    Room m_room;
    LineBudgets &m_budgets;
    Questions &m_questions;
    NickBindings *m_bindings = nullptr;
    Mailboxes *m_mailboxes = nullptr;
    StoreThread *m_thread = nullptr;
    QHash<Writers::Link, Owner> m_owners;
    QHash<QString, Writers::Link> m_ownerLinks;
    // Lines being kept, by owner: a live line to an owner who came
    // meanwhile waits behind them.
    QHash<QString, int> m_keepsUnderWay;
    // The lines waiting to be kept, to the store in one go.
    std::vector<Due> m_due;
    bool m_keepingNow = false;
    // The shares of owners away that lines to them were judged against.
    QSet<SenderId> m_awayShares;
    static constexpr qsizetype maxAwayShares = 4096;
    QTimer m_sweep;
};

} // namespace server
