#include "server/routing/router.h"

#include "server/admission/admission.h"
#include "server/rules/keptlines.h"
#include "server/rules/relay.h"

#include "wire/codec.h"
#include "wire/grammar.h"
#include "wire/overloaded.h"

#include <QDateTime>

#include <variant>

namespace server {
using wire::overloaded;

void Router::heard(Client *client, const QByteArray &message)
{
    if (message.startsWith("#N")) {
        // Answers that came close together may be read as one message: each
        // is theirs whose question it answers, in the order they were asked.
        for (qsizetype at = 0; at >= 0;) {
            const qsizetype next = wire::messageStartIn(message, at + 2);
            const QByteArray answer = message.mid(at, next < 0 ? -1 : next - at);
            at = next;
            if (!answer.startsWith("#N"))
                continue;
            // One nobody asked for answers nothing.
            const std::optional<Questions::Asker> asker = m_parts.questions.answered(client->link);
            if (!asker)
                continue;
            switch (*asker) {
            case Questions::Asker::Kept:
                m_parts.keeper.answered(client->link, answer);
                break;
            case Questions::Asker::History:
                m_parts.history.answered(client->link);
                break;
            }
        }
        return;
    }
    if (!message.startsWith("#M") && !message.startsWith("#P"))
        return;
    const Relay decision = relay(message, client->user.nick);
    LineBudgets::Line line;
    line.bytes = message.size();
    line.sender = client;
    line.since = client->since;
    if (std::holds_alternative<ToEveryone>(decision))
        line.kind = LineBudgets::Kind::Public;
    // Looked up once: its share here, and where the line goes.
    Directory::Holder addressee;
    if (const auto *d = std::get_if<ToAddressee>(&decision)) {
        addressee = m_parts.directory.find(d->recipient);
        switch (addressee.route(m_parts.keeper.keeps())) {
        case Directory::Route::Here:
            // One of this server's users: its share here. Another server's
            // user has it judged there, where all its senders are counted.
            line.kind = LineBudgets::Kind::Private;
            line.addressee = addressee.here;
            line.addresseeNick = wire::fromWindows1251(addressee.here->user.nick);
            break;
        case Directory::Route::Kept:
            // Kept for its owner: held to the owner's share as a live line is.
            line.kind = LineBudgets::Kind::Private;
            line.addressee = m_parts.keeper.awayShare(addressee.key);
            line.addresseeNick = wire::fromWindows1251(d->recipient);
            break;
        case Directory::Route::Elsewhere:
        case Directory::Route::Nowhere:
            break;
        }
    }
    if (!passes(client, line))
        return;
    std::visit(overloaded{
                   [&](const ToEveryone &d) {
                       toEveryoneHere(d.line);
                       m_parts.history.said(client->user.nick, d.line);
                       m_parts.membership.publish(client->user.nick, d.line);
                   },
                   [&](const ToAddressee &d) { toAddressee(d.recipient, d.line, client, addressee); },
                   [&](const BackToSender &d) { post(client, serverLine(d.why)); },
                   [](const NotALine &) {},
               },
               decision);
}

bool Router::passes(Client *client, const LineBudgets::Line &line)
{
    const LineBudgets::Verdict verdict =
        m_parts.budgets.judge(client->budgets, client->address, client->key, line, m_parts.clock.nsecsElapsed());
    switch (verdict.logged) {
    case LineBudgets::Verdict::Logged::Nothing:
        break;
    case LineBudgets::Verdict::Logged::Flood:
        m_parts.log.note("flood", client->address,
                         QStringLiteral("flood from %1: lines over the budget are not relayed").arg(peerOf(client->socket)));
        break;
    case LineBudgets::Verdict::Logged::RoomFull:
        m_parts.log.note("room full", client->address,
                         QStringLiteral("room full: lines from %1, above its share, are not relayed")
                             .arg(peerOf(client->socket)));
        break;
    case LineBudgets::Verdict::Logged::AddresseeFull:
        m_parts.log.note("addressee full", client->address,
                         QStringLiteral("private lines from %1 to %2, above its share, are not relayed")
                             .arg(peerOf(client->socket), line.addresseeNick));
        break;
    }
    if (!verdict.tell.isEmpty())
        post(client, serverLine(verdict.tell));
    return verdict.passes;
}

void Router::toAddressee(const QByteArray &recipient, const QByteArray &line, Client *sender,
                         const Directory::Holder &holder)
{
    switch (holder.route(m_parts.keeper.keeps())) {
    case Directory::Route::Here:
        m_parts.keeper.toOwner(holder.here->link, line);
        return;
    case Directory::Route::Elsewhere:
        m_parts.membership.publishPrivate(recipient, sender->user.nick, line);
        return;
    case Directory::Route::Kept:
        // A sender's share is its key's, or its address's without one: a
        // new connection is no new share.
        m_parts.keeper.keep(holder.key, recipient, line,
                            {sender->link, sender->user.nick,
                             sender->key.isEmpty() ? "address " + sender->address.toString().toUtf8()
                                                   : "key " + sender->key});
        return;
    case Directory::Route::Nowhere:
        break;
    }
    // The line goes nowhere; its sender learns why.
    post(sender, serverLine(notInChat(wire::fromWindows1251(recipient))));
}

void Router::toEveryoneHere(const QByteArray &line)
{
    m_parts.writers.postToMany(m_parts.roster.links(), line);
}

LineBudgets::Line Router::remoteLine(LineBudgets::Kind kind, const QByteArray &server, const cluster::User &sender,
                                     const QString &senderKey, const QByteArray &line) const
{
    LineBudgets::Line judged;
    judged.kind = kind;
    judged.bytes = line.size();
    judged.sender = SenderId::remote(server, senderKey);
    // In the chat since its server says, on this server's clock.
    const qint64 ago = qMax<qint64>(0, QDateTime::currentMSecsSinceEpoch() - sender.since);
    judged.since = m_parts.clock.nsecsElapsed() - ago * 1000000;
    return judged;
}

void Router::publicFromElsewhere(const QByteArray &server, const cluster::User &sender, const QString &senderKey,
                                 const QByteArray &line)
{
    // The room is one across the chat: every server counts every line
    // against it, so a flood split among servers, or published on NATS
    // directly, is still held to the room's budget. Its own server counts
    // the same lines and has told the sender of what it dropped; what it
    // let in and this server drops, the sender hears of from here.
    const LineBudgets::Line judged = remoteLine(LineBudgets::Kind::Public, server, sender, senderKey, line);
    const LineBudgets::Verdict verdict = m_parts.budgets.judgeRemote(judged, m_parts.clock.nsecsElapsed());
    if (verdict.passes) {
        toEveryoneHere(line);
        m_parts.history.said(sender.nick, line);
    } else if (!verdict.tell.isEmpty())
        m_parts.membership.tellRemote(sender.nick, verdict.tell);
}

cluster::Membership::Room::Delivery Router::privateFromElsewhere(const QByteArray &server, const cluster::User &sender,
                                                                 const QString &senderKey, const QByteArray &recipient,
                                                                 const QByteArray &line)
{
    // Held to the addressee's share here, where all who write to it count.
    cluster::Membership::Room::Delivery delivery;
    Client *addressee = m_parts.directory.find(recipient).here;
    if (!addressee)
        return delivery;
    LineBudgets::Line judged = remoteLine(LineBudgets::Kind::Private, server, sender, senderKey, line);
    judged.addressee = addressee;
    judged.addresseeNick = wire::fromWindows1251(addressee->user.nick);
    const LineBudgets::Verdict verdict = m_parts.budgets.judgeRemote(judged, m_parts.clock.nsecsElapsed());
    delivery.delivered = verdict.passes;
    delivery.told = verdict.tell;
    // Behind what was kept for it, as a line from this server's users.
    if (verdict.passes)
        m_parts.keeper.toOwner(addressee->link, line);
    return delivery;
}

} // namespace server
