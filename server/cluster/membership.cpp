#include "server/cluster/membership.h"

#include "server/log/log.h"
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"

#include "wire/codec.h"

#include <variant>

namespace server::cluster {
namespace {

QString noAnswerFor(const QByteArray &recipient)
{
    return QStringLiteral("Сообщение для «%1» не доставлено: сервер этого пользователя не отвечает")
        .arg(wire::fromWindows1251(recipient));
}

QString linkLost()
{
    return QStringLiteral("Связь с другими серверами чата потеряна: ваши последние сообщения "
                          "могли не дойти до их пользователей");
}

} // namespace

QList<User> believableUsers(const QList<User> &users, int maxNickBytes, int maxUsers, int *refused)
{
    QList<User> kept;
    QSet<QString> keys;
    *refused = 0;
    for (const User &user : users) {
        if (kept.size() >= maxUsers || nickProblem(user.nick, maxNickBytes) || keys.contains(nickKey(user.nick))) {
            ++*refused;
            continue;
        }
        keys.insert(nickKey(user.nick));
        kept.append(user);
    }
    return kept;
}

Membership::Membership(const Settings &settings, Room room, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_room(std::move(room))
{
}

void Membership::join(Transport *transport)
{
    m_transport = transport;
    m_clock.start();
    connect(transport, &Transport::connectionChanged, this, &Membership::onConnection);
    connect(transport, &Transport::presenceArrived, this, &Membership::onPresence);
    connect(transport, &Transport::lineArrived, this, &Membership::onLine);
    connect(transport, &Transport::receiptArrived, this, &Membership::onReceipt);
    m_presenceSoon.setSingleShot(true);
    m_presenceSoon.setInterval(100);
    connect(&m_presenceSoon, &QTimer::timeout, this, [this] { publishPresence(false); });
    // A short tick, so that a silent server is gone soon after its time and
    // the regular message leaves on time.
    m_presenceTimer.setInterval(qBound(1, m_settings.presenceIntervalMs / 10, 500));
    connect(&m_presenceTimer, &QTimer::timeout, this, [this] {
        forgetSilentServers();
        expireReceipts();
        if (m_presenceSoon.isActive() || !m_transport->isConnected())
            return;
        if (!m_lastPresence.isValid()
            || m_lastPresence.elapsed() + m_presenceTimer.interval() > m_settings.presenceIntervalMs)
            publishPresence(false);
    });
    m_presenceTimer.start();
    // A link that is up already (the server waited for it at start) counts
    // as joining now.
    if (transport->isConnected())
        onConnection(true);
}

void Membership::leave()
{
    if (!m_transport)
        return;
    m_presenceSoon.stop();
    m_presenceTimer.stop();
    m_transport->publish(Presence{m_transport->serverId(), {}, false});
    m_transport->flush();
}

void Membership::localUsersChanged()
{
    if (m_transport && !m_presenceSoon.isActive())
        m_presenceSoon.start();
}

void Membership::announcePending()
{
    // The others take a line only from a user this server has announced:
    // one who joined a moment ago is announced first.
    if (m_presenceSoon.isActive()) {
        m_presenceSoon.stop();
        publishPresence(false);
    }
}

void Membership::publish(const QByteArray &nick, const QByteArray &line)
{
    if (!m_transport)
        return;
    announcePending();
    m_recentSenders.emplace_back(m_clock.elapsed(), nick);
    m_transport->publish(Line{m_transport->serverId(), nick, line});
}

void Membership::publishPrivate(const QByteArray &recipient, const QByteArray &nick, const QByteArray &line)
{
    QByteArray server;
    if (!m_transport || !m_others.holder(recipient, &server))
        return;
    announcePending();
    const quint64 id = ++m_lastId;
    const qint64 now = m_clock.elapsed();
    m_awaited.insert(id, Awaited{server, nick, recipient, now + m_settings.receiptTimeoutMs});
    m_recentSenders.emplace_back(now, nick);
    m_transport->publishTo(server, Line{m_transport->serverId(), nick, line, id});
}

void Membership::publishPresence(bool ask)
{
    if (!m_transport)
        return;
    m_transport->publish(Presence{m_transport->serverId(), m_room.localUsers(), ask});
    m_lastPresence.start();
}

void Membership::onConnection(bool connected)
{
    if (!connected) {
        // Alone: the list shows this server's users only, until the chat
        // is back.
        if (!std::exchange(m_aloneLogged, true))
            logLine(QStringLiteral("NATS connection lost: serving the local clients alone"));
        tellOfLoss();
        if (m_others.clear())
            m_room.listChanged();
        return;
    }
    m_aloneLogged = false;
    logLine(QStringLiteral("joined the chat \"%1\" through NATS at %2")
                .arg(QString::fromUtf8(m_transport->chat()), m_transport->where()));
    // Everyone answers with their users at once, so the joined list is back
    // without waiting for the regular messages.
    m_presenceSoon.stop();
    publishPresence(true);
}

void Membership::onPresence(const Presence &told)
{
    int refused = 0;
    Presence presence = told;
    // The same users as last time were all believed then: most presences
    // say nothing new, and judging each nick again would cost a server
    // of thousands of users its main thread's time every few seconds.
    if (!m_others.holds(told.server, told.users))
        presence.users = believableUsers(told.users, m_settings.maxNickBytes, m_settings.maxUsersPerServer, &refused);
    if (refused > 0 && !m_distrusted.contains(told.server)) {
        m_distrusted.insert(told.server);
        logLine(QStringLiteral("server %1 of the chat announced %2 users no client could be: left out")
                    .arg(QString::fromUtf8(told.server.left(64)))
                    .arg(refused));
    }
    const bool changed = m_others.update(presence, m_clock.elapsed());
    if (presence.ask)
        publishPresence(false);
    // A nick both servers accepted at the same moment: both decide alike
    // who keeps it, and the one that loses it tells its user why.
    bool lost = false;
    const QList<QString> &keys = m_others.keysOf(presence.server);
    for (qsizetype i = 0; i < presence.users.size() && i < keys.size(); ++i) {
        const User &user = presence.users.at(i);
        const User *local = m_room.localHolder(keys.at(i));
        if (!local || keepsNick(*local, m_transport->serverId(), user, presence.server))
            continue;
        m_room.loseNick(local->nick);
        lost = true;
    }
    if (lost)
        localUsersChanged();
    if (changed || lost)
        m_room.listChanged();
}

void Membership::onLine(const Line &line)
{
    // The label names the sender, who must be a user that the sending server
    // announced, and of no other server nor this one; a private line goes to
    // its addressee only.
    if (line.message.size() > m_settings.maxMessageBytes + m_settings.maxNickBytes)
        return;
    // The sender's key, once: it answers every question of this line.
    const QString key = nickKey(line.nick);
    if (m_room.localHolder(key))
        return;
    QByteArray holder;
    const User *sender = m_others.holderOf(key, &holder);
    if (!sender || holder != line.server)
        return;
    Room::Delivery delivery;
    std::visit([&](const auto &decision) {
        using Decision = std::decay_t<decltype(decision)>;
        if constexpr (std::is_same_v<Decision, ToEveryone>)
            m_room.toEveryone(line.server, *sender, key, decision.line);
        else if constexpr (std::is_same_v<Decision, ToAddressee>)
            delivery = m_room.toAddressee(line.server, *sender, key, decision.recipient, decision.line);
    }, relay(line.message, line.nick));
    // The sender's server waits to hear whether its user's private line
    // arrived: the addressee may have left a moment ago.
    if (line.id != 0)
        m_transport->publishTo(line.server,
                               Receipt{m_transport->serverId(), line.id, delivery.delivered, delivery.told.toUtf8()});
}

void Membership::tellRemote(const QByteArray &nick, const QString &text)
{
    QByteArray server;
    if (!m_transport || !m_others.holder(nick, &server))
        return;
    m_transport->publishTo(server, Receipt{m_transport->serverId(), 0, true, text.toUtf8(), nick});
}

void Membership::onReceipt(const Receipt &receipt)
{
    if (receipt.id == 0) {
        m_room.tell(receipt.nick, QString::fromUtf8(receipt.told));
        return;
    }
    const auto awaited = m_awaited.constFind(receipt.id);
    // Only the server the line went to answers for it.
    if (awaited == m_awaited.cend() || awaited->server != receipt.server)
        return;
    if (!receipt.delivered)
        m_room.tell(awaited->sender, receipt.told.isEmpty() ? notInChat(wire::fromWindows1251(awaited->recipient))
                                                            : QString::fromUtf8(receipt.told));
    m_awaited.erase(awaited);
}

void Membership::expireReceipts()
{
    const qint64 now = m_clock.elapsed();
    for (auto it = m_awaited.begin(); it != m_awaited.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        m_room.tell(it->sender, noAnswerFor(it->recipient));
        it = m_awaited.erase(it);
    }
    while (!m_recentSenders.empty() && now - m_recentSenders.front().first > m_settings.lossWindowMs)
        m_recentSenders.pop_front();
}

void Membership::tellOfLoss()
{
    // Lines posted just before the loss was noticed may have gone nowhere
    // past this server; what still waits for a receipt gets none.
    const qint64 now = m_clock.elapsed();
    QSet<QByteArray> told;
    for (const auto &[at, nick] : m_recentSenders) {
        if (now - at <= m_settings.lossWindowMs && !told.contains(nick)) {
            told.insert(nick);
            m_room.tell(nick, linkLost());
        }
    }
    m_recentSenders.clear();
    for (const Awaited &awaited : std::as_const(m_awaited))
        if (!told.contains(awaited.sender))
            m_room.tell(awaited.sender, noAnswerFor(awaited.recipient));
    m_awaited.clear();
}

void Membership::forgetSilentServers()
{
    const auto gone = m_others.forgetSilent(m_clock.elapsed(), m_settings.presenceTimeoutMs);
    for (const auto &[server, users] : gone) {
        logLine(QStringLiteral("server %1 of the chat is silent: its %2 users leave")
                    .arg(QString::fromUtf8(server))
                    .arg(users));
    }
    if (!gone.isEmpty())
        m_room.listChanged();
}

} // namespace server::cluster
