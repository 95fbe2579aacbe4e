#include "server/chatserver.h"
#include "server/tls/tlssession.h"

#include "server/log/log.h"
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"

#include "wire/chatsocket.h"
#include "wire/codec.h"
#include "wire/grammar.h"

#include <QDateTime>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace server {
namespace {

constexpr auto plainRefusedLine =
    u"Этот сервер принимает только шифрованные подключения: включите «Шифрование (TLS)» в настройках сервера";

Keeper::Settings keeperSettings(const ChatServer::Options &o)
{
    Keeper::Settings settings;
    settings.limits = Mailboxes::Limits(o.mailboxLines);
    settings.limits.mostOwnerBytes = o.mailboxOwnerBytes;
    settings.limits.mostSenderBytes = o.mailboxSenderBytes;
    settings.limits.mostTotalBytes = o.mailboxTotalBytes;
    settings.days = o.mailboxDays;
    return settings;
}

cluster::Membership::Settings membershipSettings(const ChatServer::Options &o)
{
    cluster::Membership::Settings settings = o.cluster;
    settings.maxNickBytes = o.maxNickBytes;
    settings.maxMessageBytes = o.maxMessageBytes;
    return settings;
}

} // namespace

ChatServer::ChatServer(QObject *parent)
    : ChatServer(Options{}, parent)
{
}

ChatServer::ChatServer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_admission(options.admission)
    , m_writers(Writers::threadsFor(options.writerThreads), options.outbox,
                {[this](Writers::Link link, const char *why) {
                     if (Client *client = m_links.value(link)) {
                         m_log.note("dropping", client->address,
                                    QStringLiteral("dropping %1: %2").arg(peerOf(client->socket), QLatin1String(why)));
                         drop(client);
                     }
                 },
                 [this](Writers::Link link) {
                     // Its last lines and its end have left.
                     if (Client *client = m_links.value(link))
                         drop(client);
                 }})
    , m_membership(membershipSettings(options), asTheChatsRoom())
    , m_naming(options.maxNickBytes,
               [this](const QByteArray &nick) {
                   // Both, if both: another server's holder and this one's.
                   NickHolders holders;
                   const Directory::Holder found = m_directory.find(nick);
                   if (const cluster::User *remote = m_membership.others().holderOf(found.key)) {
                       holders.remote = QString::fromUtf8(remote->address);
                       holders.heldAs = remote->nick;
                   }
                   if (found.here) {
                       holders.local = found.here->address;
                       holders.heldAs = found.here->user.nick;
                   }
                   return holders;
               })
    , m_budgets(options.lines)
    , m_keeper(keeperSettings(options),
               {std::bind_front(&ChatServer::postTo, this),
                [this](const QByteArray &nick, const QString &text) {
                    if (!tellHere(nick, text))
                        m_membership.tellRemote(nick, text);
                }},
               m_budgets, m_questions)
    , m_history(options.history, std::bind_front(&ChatServer::postTo, this), m_questions)
{
    m_naming.setBindingLimits(options.bindingLimits);
    m_clock.start();
    connect(&m_admission, &Admission::arrived, this, &ChatServer::onArrived);
    // Losses not told yet, of a flood that stopped; and keys gone quiet.
    m_budgetSweep.setInterval(1000);
    connect(&m_budgetSweep, &QTimer::timeout, this, [this] {
        for (Client *client : std::as_const(m_clients))
            if (client->state == Client::State::Named)
                if (const QString notice = LineBudgets::overdueNotice(client->budgets); !notice.isEmpty())
                    post(client, serverLine(notice));
        m_budgets.forgetIdleKeys();
        // What others changed in a shared store is looked at where the
        // store is asked, one look at a time.
        if (m_bindings && !m_auditUnderWay) {
            m_auditUnderWay = true;
            askStore<bool>(
                m_storeThread.get(), [bindings = m_bindings] { bindings->audit(); return true; },
                [this](bool) { m_auditUnderWay = false; });
        }
    });
    m_budgetSweep.start();
    // A crowd joining in one turn makes one list.
    m_listDue.setSingleShot(true);
    m_listMade.start();
    connect(&m_listDue, &QTimer::timeout, this, &ChatServer::sendUserList);
}

void ChatServer::setNickBindings(NickBindings *bindings, bool slow, Mailboxes *mailboxes, HistoryStore *history)
{
    // What the last stores were asked ends first; its answers are dropped.
    m_naming.setBindings(nullptr, nullptr);
    m_keeper.setStores(nullptr, nullptr, nullptr);
    m_history.setStore(nullptr, nullptr);
    m_storeThread.reset();
    m_auditUnderWay = false;
    m_bindings = bindings;
    if (bindings && slow)
        m_storeThread = std::make_unique<StoreThread>(QStringLiteral("stores"));
    m_naming.setBindings(bindings, m_storeThread.get());
    m_keeper.setStores(bindings, mailboxes, m_storeThread.get());
    m_history.setStore(bindings ? history : nullptr, m_storeThread.get());
    // A nick bound anew was released or lapsed before: what waited for its
    // last owner is not the new one's to read.
    if (bindings && mailboxes)
        m_naming.setNewlyBound([mailboxes](const QString &folded) { mailboxes->clear(folded); });
}

cluster::Membership::Room ChatServer::asTheChatsRoom()
{
    cluster::Membership::Room room;
    room.localUsers = [this] { return m_roster.users(); };
    room.localHolder = [this](const QString &key) -> const cluster::User * {
        const Client *local = m_directory.here(key);
        return local ? &local->user : nullptr;
    };
    room.loseNick = [this](const QByteArray &nick) { loseNickToAnotherServer(nick); };
    room.listChanged = [this] { usersChanged(false); };
    room.toEveryone = std::bind_front(&Router::publicFromElsewhere, &m_router);
    room.toAddressee = std::bind_front(&Router::privateFromElsewhere, &m_router);
    room.tell = [this](const QByteArray &nick, const QString &text) { tellHere(nick, text); };
    return room;
}

bool ChatServer::tellHere(const QByteArray &nick, const QString &text)
{
    Client *local = m_directory.find(nick).here;
    if (local)
        post(local, serverLine(text));
    return local != nullptr;
}

void ChatServer::loseNickToAnotherServer(const QByteArray &nick)
{
    Client *local = m_directory.find(nick).here;
    if (!local)
        return;
    logLine(QStringLiteral("%1 lets its nick go to a user on another server").arg(peerOf(local->socket)));
    m_directory.left(local->nickKey, local);
    refuse(local, nickTaken(wire::fromWindows1251(nick)), QStringLiteral("nick taken on another server"));
}

ChatServer::~ChatServer()
{
    // What each key had goes to the store; its thread ends it.
    m_history.finish();
    for (Client *client : std::as_const(m_clients)) {
        m_writers.close(client->link);
        client->socket->disconnect(this);
        delete client;
    }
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
    m_budgets.shareTheRoom();
    m_membership.join(transport);
}

void ChatServer::onArrived(QTcpSocket *socket, const QHostAddress &machine, TlsSession *tls, bool admitted)
{
    // Reset before it was served (a port scan, a client that gave up),
    // maybe before the system could say from where: there is nothing to
    // write to, and nobody to tell.
    if (machine.isNull() || socket->state() != QAbstractSocket::ConnectedState || socket->socketDescriptor() < 0) {
        m_log.note("reset", machine,
                   machine.isNull() ? QStringLiteral("a connection reset before it was served")
                                    : QStringLiteral("%1 reset its connection before it was served").arg(peerOf(socket)));
        socket->deleteLater();
        return;
    }
    auto *client = new Client(m_options.lines);
    client->order = ++m_arrivals;
    client->address = machine;
    if (tls)
        client->key = tls->clientKey();
    client->socket = socket;
    client->tls = tls;
    m_clients.append(client);
    m_live.insert(client);
    // Whatever the handshake left in Qt's buffer goes before the writer's.
    socket->flush();
    client->link = m_writers.open(socket->socketDescriptor(), tls ? tls->takeSealer(m_options.tlsRecordsPerKey) : nullptr, tls && tls->framed());
    if (client->link)
        m_links.insert(client->link, client);
    m_log.note("connect", machine, QStringLiteral("connect %1").arg(peerOf(socket)));

    const Incoming::Settings reading{m_options.maxMessageBytes, m_options.settleMs, m_options.recordBurst,
                                     m_options.recordsPerSecond};
    client->input = Incoming::of(
        socket, tls, reading,
        {[this, client](const QByteArray &message) { onMessage(client, message); },
         [this, client](const QByteArray &kind) { onOversized(client, kind); },
         [this, client] { m_writers.updateKey(client->link); },
         [this, client](const QString &why, const QString &logged) { refuse(client, why, logged); },
         [this, client](const QString &failure) {
             m_log.note("closing", client->address,
                        failure.isEmpty() ? QStringLiteral("%1 says goodbye").arg(peerOf(client->socket))
                                          : QStringLiteral("closing %1: %2").arg(peerOf(client->socket), failure));
             endTls(client);
         }});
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

    // Out of descriptors: nothing could be written to it, not even why.
    if (!client->link) {
        m_log.note("dropping", machine, QStringLiteral("dropping %1: no handle left to write to it").arg(peerOf(socket)));
        drop(client);
        return;
    }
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
    post(client, wire::nickQuestion());
    // Records that came with the end of the handshake.
    if (tls)
        client->input->add({});
}

void ChatServer::endTls(Client *client)
{
    // A client that said goodbye gets close_notify, one that broke the
    // protocol the alert that says how; one that sent a fatal alert of its
    // own, nothing.
    const std::uint8_t alert = client->tls->failureAlert();
    if (!client->tls->closedByClient() && alert == 0)
        return drop(client);
    m_writers.closeWithAlert(client->link, !client->tls->closedByClient(), alert);
    drop(client, true);
}

void ChatServer::onMessage(Client *client, const QByteArray &message)
{
    // Heard only once named, and then by the router: anything before that
    // is dropped. A TLS handshake on the plain port is closed at once, so
    // that the client learns now rather than after the naming time.
    if (client->state != Client::State::Unnamed || message.size() < 2)
        return;
    if (const std::optional<QByteArrayView> answer = wire::nickOfAnswer(message)) {
        name(client, answer->toByteArray());
    } else if (message.startsWith("\x16\x03")) {
        m_log.note("closing", client->address,
                   QStringLiteral("closing %1: a TLS handshake on the plain port").arg(peerOf(client->socket)));
        drop(client);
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
    setState(client, Client::State::Naming);
    client->user.nick = nick;
    // Answered later, never from within this call; a client that goes
    // meanwhile takes its ticket with it (see drop).
    client->namingTicket = m_naming.name({nick, client->address, client->key},
                                         [this, client, nick](const Naming &naming, qint64 boundSinceMs) {
                                             client->namingTicket = 0;
                                             named(client, nick, naming, boundSinceMs);
                                         });
}

void ChatServer::named(Client *client, const QByteArray &nick, const Naming &naming, qint64 boundSinceMs)
{
    if (const auto *refused = std::get_if<Refuse>(&naming))
        return refuse(client, refused->why, refused->logged);
    client->nickKey = nickKey(nick);
    Client *local = m_directory.here(client->nickKey);
    if (std::holds_alternative<TakeOver>(naming)) {
        logLine(QStringLiteral("%1 takes its nick over from %2").arg(peerOf(client->socket), peerOf(local->socket)));
        // Its list entry goes with the newcomer's.
        m_directory.left(local->nickKey, local);
        setState(local, Client::State::Closing);
        drop(local);
    }
    client->nameDeadline->stop();
    setState(client, Client::State::Named);
    client->input->hear(std::bind_front(&Router::heard, &m_router, client));
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    client->user = cluster::User{nick, client->address.toString().toUtf8(), nowMs, client->key};
    // A key that held its nick before counts from then: its owner, back in
    // the middle of a flood, is no newcomer of the moment.
    const qint64 nowNs = m_clock.nsecsElapsed();
    client->since = boundSinceMs > 0 ? nowNs - qMax<qint64>(0, nowMs - boundSinceMs) * 1000000 : nowNs;
    m_directory.arrived(client->nickKey, client);
    m_roster.joined(client->order, client->link, client->user, client->nickKey);
    // What the room said while its key was away comes first, then what
    // was kept for it, then anything live.
    if (boundSinceMs > 0)
        m_history.arrived(client->link, client->key, client->tls && client->tls->framed());
    m_keeper.arrived(client->link, client->nickKey, nick, client->key,
                     client->tls && client->tls->framed() ? KeptDelivery::Asking::Numbered
                     : client->tls  ? KeptDelivery::Asking::Batches
                                    : KeptDelivery::Asking::EveryLine);
    usersChanged(true);
    // Over TLS without a key the server can take (none shown, or one on a
    // curve TLS 1.3 does not sign with): named, but nothing keeps the nick
    // for this user, who would otherwise think it did.
    if (client->tls && client->key.isEmpty() && m_bindings)
        post(client, serverLine(QStringLiteral("Подключение зашифровано, но ключа клиента сервер не получил: ник «%1» "
                                               "не закреплён за вами")
                                    .arg(wire::fromWindows1251(nick))));
}

void ChatServer::refuse(Client *client, const QString &why, const QString &logged)
{
    m_log.note("refusing", client->address, QStringLiteral("refusing %1: %2").arg(peerOf(client->socket), logged));
    client->nameDeadline->stop();
    setState(client, Client::State::Closing);
    post(client, serverLine(why));
    if (m_live.contains(client))
        m_writers.closeWhenDrained(client->link);
}

void ChatServer::drop(Client *client, bool alerted)
{
    if (!m_live.remove(client))
        return;
    m_clients.removeOne(client);
    if (client->namingTicket)
        m_naming.cancel(client->namingTicket);
    m_log.note("disconnect", client->address, QStringLiteral("disconnect %1").arg(peerOf(client->socket)));
    m_budgets.forgetSender(client);
    const bool wasNamed = client->state == Client::State::Named;
    m_keeper.left(client->link);
    m_history.left(client->link);
    m_questions.forget(client->link);
    if (wasNamed) {
        m_roster.left(client->order);
        m_directory.left(client->nickKey, client);
        m_budgets.forgetAddressee(client);
    }
    m_links.remove(client->link);
    m_writers.close(client->link);
    client->socket->disconnect(this);
    client->input->stop();
    client->nameDeadline->disconnect(this);
    client->nameDeadline->stop();
    // Ended now, whatever the writer still holds: closing one handle of
    // the connection ends nothing while the writer's is open.
    if (const qintptr descriptor = client->socket->socketDescriptor(); descriptor >= 0 && !alerted)
        ::shutdown(int(descriptor), SHUT_RDWR);
    client->socket->abort();
    client->socket->deleteLater();
    delete client;
    if (wasNamed)
        usersChanged(true);
}

void ChatServer::post(Client *client, const QByteArray &message)
{
    if (m_live.contains(client))
        m_writers.post(client->link, message);
}

void ChatServer::postTo(Writers::Link link, const QByteArray &message)
{
    if (Client *client = m_links.value(link))
        post(client, message);
}

void ChatServer::setState(Client *client, Client::State state)
{
    // Refused once named: out of the room's lines, no more of its kept
    // lines, and what it answered for leaves the store.
    if (client->state == Client::State::Named && state != Client::State::Named) {
        m_roster.left(client->order);
        m_keeper.left(client->link);
        m_history.left(client->link);
    }
    if (state == Client::State::Closing)
        client->input->stop();
    client->state = state;
}

void ChatServer::sayToEveryone(const QString &text)
{
    m_router.toEveryoneHere(serverLine(text));
}

void ChatServer::usersChanged(bool local)
{
    if (local)
        m_membership.localUsersChanged();
    // A crowd joining makes one list a turn at most, and a list every
    // listEveryMs at most: each client takes one every 200 ms anyway.
    if (!m_listDue.isActive())
        m_listDue.start(int(std::clamp<qint64>(listEveryMs - m_listMade.elapsed(), 0, listEveryMs)));
}

void ChatServer::sendUserList()
{
    m_listMade.start();
    m_writers.setUserList(m_roster.list(m_membership.others()));
    m_writers.wantList(m_roster.links());
    // Each line costs one delivery for each of them.
    const double deliveries = m_options.deliveriesPerSecond > 0 ? m_options.deliveriesPerSecond
                                                                : double(deliveriesPerWriter) * m_writers.threads();
    m_budgets.carryAtMost(deliveries / double(std::max<std::size_t>(1, m_roster.size())));
}

} // namespace server
