#pragma once

#include "server/budgets/lineverdict.h"
#include "server/client.h"
#include "server/cluster/membership.h"
#include "server/delivery/keeper.h"
#include "server/delivery/questions.h"
#include "server/history/roomhistory.h"
#include "server/delivery/writers.h"
#include "server/directory/nickdirectory.h"
#include "server/directory/roster.h"
#include "server/log/log.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

namespace server {

// Carries a named user's line once through the server: what it becomes
// (relay), whether it may go (every budget, asked once), and where it goes
// (the directory's answer): to everyone here and on the other servers, to
// its addressee here, to the addressee's server, kept for its owner, or
// back to its sender with why not. Lines from the other servers come in
// here too, held to the room's or the addressee's share on this server.
class Router
{
public:
    using Directory = NickDirectory<Client>;
    struct Parts
    {
        LineBudgets &budgets;
        const Directory &directory;
        Roster &roster;
        Writers &writers;
        Keeper &keeper;
        RoomHistory &history;
        Questions &questions;
        cluster::Membership &membership;
        FoldedLog &log;
        const QElapsedTimer &clock; // the budgets' clock
    };
    explicit Router(Parts parts) : m_parts(parts) {}

    // A message from a named client: answers to questions of its kept
    // lines or of the room's history, or a line.
    void heard(Client *sender, const QByteArray &message);
    // A line of another server's user, relabelled and checked.
    void publicFromElsewhere(const QByteArray &server, const cluster::User &sender, const QString &senderKey,
                             const QByteArray &line);
    cluster::Membership::Room::Delivery privateFromElsewhere(const QByteArray &server, const cluster::User &sender,
                                                             const QString &senderKey, const QByteArray &recipient,
                                                             const QByteArray &line);
    // To every named client here.
    void toEveryoneHere(const QByteArray &line);

private:
    bool passes(Client *sender, const LineBudgets::Line &line);
    LineBudgets::Line remoteLine(LineBudgets::Kind kind, const QByteArray &server, const cluster::User &sender,
                                 const QString &senderKey, const QByteArray &line) const;
    void toAddressee(const QByteArray &recipient, const QByteArray &line, Client *sender,
                     const Directory::Holder &holder);
    void post(const Client *client, const QByteArray &message) { m_parts.writers.post(client->link, message); }

    Parts m_parts;
};

} // namespace server
