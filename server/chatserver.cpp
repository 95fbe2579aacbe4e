#include "chatserver.h"
#include "tlssession.h"

#include "log.h"
#include "nickrules.h"
#include "relay.h"

#include "wire/codec.h"
#include "wire/readjoiner.h"

#include <QDateTime>
#include <QTcpSocket>

#include <algorithm>
#include <utility>
#include <variant>

namespace server {
namespace {

constexpr auto plainRefusedLine =
    u"Этот сервер принимает только шифрованные подключения: включите «Шифрование (TLS)» в настройках сервера";

cluster::Membership::Settings membershipSettings(const ChatServer::Options &o)
{
    cluster::Membership::Settings settings;
    settings.presenceIntervalMs = o.presenceIntervalMs;
    settings.presenceTimeoutMs = o.presenceTimeoutMs;
    settings.maxNickBytes = o.maxNickBytes;
    settings.maxMessageBytes = o.maxMessageBytes;
    return settings;
}

// A user of another server as one of the room's senders: an odd number,
// which no local client's address is, from the server and the nick.
const void *remoteSender(const QByteArray &server, const QByteArray &nick)
{
    return reinterpret_cast<const void *>(quintptr(qHash(server) ^ (qHash(nickKey(nick)) * 31)) | 1);
}

template<class... Ts>
struct overloaded : Ts...
{
    using Ts::operator()...;
};

} // namespace

ChatServer::ChatServer(QObject *parent)
    : ChatServer(Options{}, parent)
{
}

ChatServer::ChatServer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_admission(options.admission)
    , m_outbox(options.outbox,
               {[this]() -> const QByteArray & { return userList(); },
                [this](Mailbox *mailbox, const char *why) {
                    auto *client = static_cast<Client *>(mailbox);
                    m_log.note("dropping", client->address, QStringLiteral("dropping %1: %2").arg(peerOf(client->socket), QLatin1String(why)));
                    drop(client);
                }})
    , m_membership(membershipSettings(options),
                   {[this] { return localUsers(); },
                    [this](const QByteArray &nick) -> const cluster::User * {
                        const Client *local = holder(nick);
                        return local ? &local->user : nullptr;
                    },
                    [this](const QByteArray &nick) {
                        Client *local = holder(nick);
                        if (!local)
                            return;
                        logLine(QStringLiteral("%1 lets its nick go to a user on another server").arg(peerOf(local->socket)));
                        m_nicks.remove(nickKey(local->user.nick));
                        refuse(local, nickTaken(wire::fromWindows1251(nick)), QStringLiteral("nick taken on another server"));
                    },
                    [this] { usersChanged(false); },
                    [this](const QByteArray &server, const QByteArray &nick, const QByteArray &line) {
                        // The room is one across the chat: every server counts
                        // every line against it, so a flood split among
                        // servers, or published on NATS directly, is still
                        // held to the room's budget. The sender is told by
                        // its own server, which counts the same lines.
                        if (m_room.admit(remoteSender(server, nick), line.size(), m_clock.nsecsElapsed())
                            != RoomBudget::Verdict::Over)
                            toEveryone(line);
                    },
                    [this](const QByteArray &recipient, const QByteArray &line) {
                        Client *addressee = holder(recipient);
                        if (addressee)
                            post(addressee, line);
                        return addressee != nullptr;
                    },
                    [this](const QByteArray &nick, const QString &text) {
                        if (Client *local = holder(nick))
                            post(local, serverLine(text));
                    }})
    , m_naming(options.maxNickBytes,
               [this](const QByteArray &nick) {
                   NickHolders holders;
                   if (const Client *local = holder(nick))
                       holders.local = local->address;
                   if (const cluster::User *remote = m_membership.remoteHolder(nick))
                       holders.remote = QString::fromUtf8(remote->address);
                   return holders;
               })
    , m_room(options.room)
{
    m_clock.start();
    connect(&m_admission, &Admission::arrived, this, &ChatServer::onArrived);
}

ChatServer::~ChatServer()
{
    for (Client *client : std::as_const(m_clients)) {
        m_outbox.close(client);
        client->socket->disconnect(this);
        delete client;
    }
}

bool ChatServer::listen(const QHostAddress &address, quint16 port)
{
    return m_admission.listen(address, port);
}

QList<qintptr> ChatServer::clientDescriptors() const
{
    QList<qintptr> descriptors;
    for (const Client *client : m_clients)
        descriptors.append(client->socket->socketDescriptor());
    return descriptors;
}

void ChatServer::joinCluster(cluster::Transport *transport)
{
    m_membership.join(transport);
}

void ChatServer::onArrived(QTcpSocket *socket, const QHostAddress &machine, TlsSession *tls, bool admitted)
{
    auto *client = new Client(m_options);
    client->address = machine;
    if (tls)
        client->key = tls->clientKey();
    m_clients.append(client);
    m_live.insert(client);
    m_outbox.open(client, socket, tls);
    m_log.note("connect", machine, QStringLiteral("connect %1").arg(peerOf(socket)));

    client->incoming = new wire::ReadJoiner(m_options.settleMs, m_options.maxMessageBytes + 2, socket);
    connect(client->incoming, &wire::ReadJoiner::message, this,
            [this, client](const QByteArray &message) { onMessage(client, message); });
    connect(client->incoming, &wire::ReadJoiner::oversized, this,
            [this, client](const QByteArray &kind) { onOversized(client, kind); });
    connect(socket, &QIODevice::readyRead, this, [this, client] { onReceived(client, client->socket->readAll()); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, client] { drop(client); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, client](QAbstractSocket::SocketError) { drop(client); });
    client->nameDeadline = new QTimer(socket);
    client->nameDeadline->setSingleShot(true);
    connect(client->nameDeadline, &QTimer::timeout, this, [this, client] {
        // Named in time, but the store of bindings has not answered since.
        if (client->state == Client::State::Naming) {
            m_naming.cancel(std::exchange(client->namingTicket, 0));
            const Refuse refused = bindingsUnavailable(client->user.nick);
            refuse(client, refused.why, refused.logged);
            return;
        }
        m_log.note("closing", client->address,
                   QStringLiteral("closing %1: no nick within %2 s").arg(peerOf(client->socket)).arg(m_options.nameTimeoutMs / 1000));
        drop(client);
    });

    if (m_options.requireTls && !tls) {
        refuse(client, QString::fromUtf16(plainRefusedLine), QStringLiteral("plain connection, TLS required"));
        return;
    }
    if (!admitted) {
        refuse(client,
               QStringLiteral("Слишком много подключений с адреса %1, не более %2")
                   .arg(machine.toString())
                   .arg(m_options.admission.connectionsPerAddress),
               QStringLiteral("over %1 connections from one address").arg(m_options.admission.connectionsPerAddress));
        return;
    }
    client->nameDeadline->start(m_options.nameTimeoutMs);
    post(client, "#N");
    // Records that came with the end of the handshake.
    if (tls)
        onReceived(client, {});
}

void ChatServer::onReceived(Client *client, const QByteArray &bytes)
{
    if (!client->tls) {
        if (client->state != Client::State::Closing)
            client->incoming->add(bytes);
        return;
    }
    // Refused: what it still sends is not worth opening.
    if (client->state == Client::State::Closing)
        return;
    QByteArray plaintext;
    int records = 0;
    const bool opened = client->tls->open(bytes, &plaintext, &records);
    if (const QByteArray answer = client->tls->outgoing(); !answer.isEmpty())
        client->socket->write(answer);
    if (!opened) {
        m_log.note("closing", client->address,
                   QStringLiteral("closing %1: TLS: %2").arg(peerOf(client->socket), client->tls->failure()));
        drop(client);
        return;
    }
    if (!client->records.allows(records)) {
        refuse(client,
               QStringLiteral("Соединение закрыто: клиент присылает больше шифрованных записей, чем сообщений, "
                              "не более %1 в секунду")
                   .arg(m_options.recordsPerSecond),
               QStringLiteral("TLS records over the budget"));
        return;
    }
    client->records.charge(records);
    if (!plaintext.isEmpty() && client->state != Client::State::Closing)
        client->incoming->add(plaintext);
}

void ChatServer::onMessage(Client *client, const QByteArray &message)
{
    if (message.size() < 2)
        return;
    switch (client->state) {
    case Client::State::Closing:
        return;
    case Client::State::Unnamed:
        // Heard only once named: anything before that is dropped. A TLS
        // handshake on the plain port is closed at once, so that the client
        // learns now rather than after the naming time.
        if (message.startsWith("#N")) {
            name(client, message.mid(2));
        } else if (message.startsWith("\x16\x03")) {
            m_log.note("closing", client->address,
                       QStringLiteral("closing %1: a TLS handshake on the plain port").arg(peerOf(client->socket)));
            drop(client);
        }
        return;
    case Client::State::Naming:
        return;
    case Client::State::Named:
        onLine(client, message);
        return;
    }
}

void ChatServer::onOversized(Client *client, const QByteArray &kind)
{
    if (client->state == Client::State::Unnamed && kind == "#N") {
        // A nick of that size is refused as a long one is.
        const QString why = nickTooLong(m_options.maxNickBytes);
        refuse(client, why, QStringLiteral("nick refused: %1").arg(why));
        return;
    }
    m_log.note("oversized", client->address,
               QStringLiteral("dropped a line over %1 bytes from %2").arg(m_options.maxMessageBytes).arg(peerOf(client->socket)));
    if (client->state == Client::State::Named)
        post(client, serverLine(QStringLiteral("Сообщение длиннее %1 КБ не доставлено").arg(m_options.maxMessageBytes / 1024)));
}

void ChatServer::name(Client *client, const QByteArray &answer)
{
    // A ";" would split every client's user list.
    const QByteArray nick = QByteArray(answer).replace(';', QByteArray());
    client->state = Client::State::Naming;
    client->user.nick = nick;
    // Answered later, never from within this call; a client that goes
    // meanwhile takes its ticket with it (see drop).
    client->namingTicket = m_naming.name({nick, client->address, client->key}, [this, client, nick](const Naming &naming) {
        client->namingTicket = 0;
        named(client, nick, naming);
    });
}

void ChatServer::named(Client *client, const QByteArray &nick, const Naming &naming)
{
    if (const auto *refused = std::get_if<Refuse>(&naming))
        return refuse(client, refused->why, refused->logged);
    Client *local = holder(nick);
    if (std::holds_alternative<TakeOver>(naming)) {
        logLine(QStringLiteral("%1 takes its nick over from %2").arg(peerOf(client->socket), peerOf(local->socket)));
        // Its list entry goes with the newcomer's.
        m_nicks.remove(nickKey(local->user.nick));
        local->state = Client::State::Closing;
        drop(local);
    }
    client->nameDeadline->stop();
    client->state = Client::State::Named;
    client->user =
        cluster::User{nick, client->address.toString().toUtf8(), QDateTime::currentMSecsSinceEpoch(), client->key};
    m_nicks.insert(nickKey(nick), client);
    usersChanged(true);
    // Over TLS without a key the server can take (none shown, or one on a
    // curve TLS 1.3 does not sign with): named, but nothing keeps the nick
    // for this user, who would otherwise think it did.
    if (client->tls && client->key.isEmpty() && m_bindings)
        post(client, serverLine(QStringLiteral("Подключение зашифровано, но ключа клиента сервер не получил: ник «%1» "
                                               "не закреплён за вами")
                                    .arg(wire::fromWindows1251(nick))));
}

void ChatServer::onLine(Client *client, const QByteArray &message)
{
    if (!message.startsWith("#M") && !message.startsWith("#P"))
        return;
    if (!withinBudgets(client, message.size())) {
        if (!std::exchange(client->toldOfFlood, true)) {
            m_log.note("flood", client->address,
                       QStringLiteral("flood from %1: lines over the budget are not relayed").arg(peerOf(client->socket)));
            // Once per flood, so nothing the user typed vanishes unsaid.
            post(client, serverLine(QStringLiteral("Слишком много сообщений: лишние не доставлены, "
                                                   "пишите не чаще %1 раз в секунду")
                                        .arg(m_options.postsPerSecond)));
        }
        return;
    }
    // A flood ends when the connection's budget has filled up again.
    if (client->lines.isFull())
        client->toldOfFlood = false;
    charge(client, message.size());
    std::visit(overloaded{
                   [&](const ToEveryone &d) {
                       if (!roomAdmits(client, d.line.size()))
                           return;
                       toEveryone(d.line);
                       m_membership.publish(client->user.nick, d.line);
                   },
                   [&](const ToAddressee &d) { toAddressee(d.recipient, d.line, client); },
                   [&](const BackToSender &d) { post(client, serverLine(d.why)); },
                   [](const NotALine &) {},
               },
               relay(message, client->user.nick));
}

bool ChatServer::roomAdmits(Client *client, qsizetype size)
{
    if (m_room.admit(client, size, m_clock.nsecsElapsed()) != RoomBudget::Verdict::Over)
        return true;
    // Once per flood: a run of dropped lines without ten quiet seconds.
    const bool told = client->roomDropped.isValid() && client->roomDropped.elapsed() < 10000;
    client->roomDropped.start();
    if (!told) {
        m_log.note("room full", client->address,
                   QStringLiteral("room full: lines from %1, above its share, are not relayed").arg(peerOf(client->socket)));
        post(client, serverLine(QStringLiteral("Чат перегружен: вы пишете чаще других, "
                                               "лишние сообщения не доставлены")));
    }
    return false;
}

bool ChatServer::withinBudgets(Client *client, qsizetype size)
{
    Admission::Address &address = m_admission.address(client->address);
    return client->lines.allows(1) && client->bytes.allows(double(size)) && address.lines.allows(1)
           && address.bytes.allows(double(size));
}

void ChatServer::charge(Client *client, qsizetype size)
{
    Admission::Address &address = m_admission.address(client->address);
    client->lines.charge(1);
    client->bytes.charge(double(size));
    address.lines.charge(1);
    address.bytes.charge(double(size));
}

void ChatServer::toAddressee(const QByteArray &recipient, const QByteArray &line, Client *sender)
{
    if (Client *addressee = holder(recipient)) {
        post(addressee, line);
        return;
    }
    if (m_membership.remoteHolder(recipient)) {
        m_membership.publishPrivate(recipient, sender->user.nick, line);
        return;
    }
    // The line goes nowhere; its sender learns why.
    post(sender, serverLine(notInChat(wire::fromWindows1251(recipient))));
}

void ChatServer::refuse(Client *client, const QString &why, const QString &logged)
{
    m_log.note("refusing", client->address, QStringLiteral("refusing %1: %2").arg(peerOf(client->socket), logged));
    client->nameDeadline->stop();
    client->state = Client::State::Closing;
    post(client, serverLine(why));
    if (m_live.contains(client))
        m_outbox.closeWhenDrained(client);
}

void ChatServer::drop(Client *client)
{
    if (!m_live.remove(client))
        return;
    m_clients.removeOne(client);
    if (client->namingTicket)
        m_naming.cancel(client->namingTicket);
    m_log.note("disconnect", client->address, QStringLiteral("disconnect %1").arg(peerOf(client->socket)));
    m_room.forget(client);
    const bool wasNamed = client->state == Client::State::Named;
    if (wasNamed)
        m_nicks.remove(nickKey(client->user.nick));
    m_outbox.close(client);
    client->socket->disconnect(this);
    client->incoming->disconnect(this);
    client->nameDeadline->disconnect(this);
    client->nameDeadline->stop();
    client->socket->abort();
    client->socket->deleteLater();
    delete client;
    if (wasNamed)
        usersChanged(true);
}

void ChatServer::post(Client *client, const QByteArray &message)
{
    if (m_live.contains(client))
        m_outbox.post(client, message);
}

void ChatServer::toEveryone(const QByteArray &line)
{
    // A post may drop a client, so walk a copy.
    const QList<Client *> clients = m_clients;
    for (Client *c : clients) {
        if (c->state == Client::State::Named && m_live.contains(c))
            m_outbox.post(c, line);
    }
}

void ChatServer::sayToEveryone(const QString &text)
{
    toEveryone(serverLine(text));
}

bool ChatServer::drained() const
{
    return std::all_of(m_clients.cbegin(), m_clients.cend(),
                       [this](const Client *c) { return !m_live.contains(c) || Outbox::isEmpty(c); });
}

void ChatServer::usersChanged(bool local)
{
    m_userListStale = true;
    if (local)
        m_membership.localUsersChanged();
    const QList<Client *> clients = m_clients;
    for (Client *client : clients) {
        // A write that fails at once drops its client on the way.
        if (client->state == Client::State::Named && m_live.contains(client))
            m_outbox.wantList(client);
    }
}

const QByteArray &ChatServer::userList()
{
    if (m_userListStale) {
        m_userList = "#U";
        QSet<QString> listed;
        for (const Client *client : std::as_const(m_clients)) {
            if (client->state == Client::State::Named) {
                m_userList += client->user.nick + ';';
                listed.insert(nickKey(client->user.nick));
            }
        }
        // Then the other servers'; a nick two servers hold for a moment
        // shows once.
        m_membership.others().appendNicks(m_userList, listed);
        m_userListStale = false;
    }
    return m_userList;
}

QList<cluster::User> ChatServer::localUsers() const
{
    QList<cluster::User> users;
    for (const Client *client : m_clients) {
        if (client->state == Client::State::Named)
            users.append(client->user);
    }
    return users;
}

} // namespace server
