#pragma once

#include "server/admission/admission.h"
#include "server/client.h"
#include "server/connections/incoming.h"
#include "server/budgets/budget.h"
#include "server/budgets/lineverdict.h"
#include "server/log/log.h"
#include "server/cluster/membership.h"
#include "server/directory/nickdirectory.h"
#include "server/directory/roster.h"
#include "server/routing/router.h"
#include "server/naming/naming.h"
#include "server/delivery/keeper.h"
#include "server/delivery/questions.h"
#include "server/history/roomhistory.h"
#include "server/stores/historystore.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"
#include "server/stores/storethread.h"
#include "server/rules/nickrules.h"
#include "server/delivery/outbox.h"
#include "server/delivery/writers.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QElapsedTimer>

#include <memory>

class QTcpSocket;

namespace server {
class TlsSession;
}

namespace server {

// A chat server speaking the client's protocol, trusting no connection,
// made of parts: admission lets a connection in, its Incoming turns its
// bytes into messages, naming names it, the router carries each line
// (what it becomes, every budget, where the directory says it goes), the
// keeper holds lines for owners away, the writers write to each client in
// turn, and membership joins the other servers of the chat. This class
// holds each connection from its arrival to its end and wires the parts.
//
// "#N" on connect; the first "#N" answer names the connection for its life,
// and until then it gets and may send nothing else. "#M" goes to everybody
// and "#P" to its addressee only, each with the sender's own nick in its
// label. "#U" is always the whole list: this server's users in the order
// they came, then the other servers'.
class ChatServer : public QObject
{
    Q_OBJECT
public:
    // Each part of the server keeps its own settings and their reasons;
    // these are the rest.
    struct Options
    {
        // Listening, per-address limits, each client's send buffer.
        Admission::Settings admission;
        // Each client's queue: pacing, list coalescing, slow readers.
        Outbox::Settings outbox;
        // Threads writing to the clients: one for each core, at most this.
        int writerThreads = 8;
        // Deliveries a second (lines times readers) the server carries; the
        // room's budget is held below it. 0: deliveriesPerWriter for each
        // writer thread.
        int deliveriesPerSecond = 0;
        // What a line must pass: its connection's budget (pacing lets about
        // 1000 / gapMs messages a second reach each client, so a single
        // flooder would otherwise fill every queue and get everyone
        // dropped), its address's or key's, the room's, its addressee's.
        LineBudgets::Settings lines;
        // TLS records one connection may send: each costs the processor
        // what a line does, whatever it holds, so a stream of one-byte
        // records would cost as much as a flood of lines. The client writes
        // a message as one record.
        int recordBurst = 200;
        int recordsPerSecond = 100;
        // Records the server seals under one key before it moves to its
        // next on its own.
        std::uint64_t tlsRecordsPerKey = RecordSealer::recordsPerKey;
        // A connection that has not named itself by then is closed.
        int nameTimeoutMs = 10000;
        int maxNickBytes = 64;
        // A longer line is dropped whole, never cut.
        int maxMessageBytes = 64 * 1024;
        // Reads closer together than this are one message: a long line
        // reaches the server in several reads, in quick succession.
        int settleMs = 2;
        // Joined to other servers (the sizes of nicks and lines are the
        // ones above).
        cluster::Membership::Settings cluster;
        // Plain connections get one line saying how to switch encryption on,
        // and are closed.
        bool requireTls = false;
        // Private lines kept for a nick bound to a key while its owner is
        // away: this many at most for each owner, for this many days.
        int mailboxLines = 200;
        int mailboxDays = 30;
        // And in bytes: for one owner, from one sender (its key, or its
        // address), in all; the last a default an office disk takes
        // without notice. -1: no limit.
        qint64 mailboxOwnerBytes = 1024 * 1024;
        qint64 mailboxSenderBytes = 2 * 1024 * 1024;
        qint64 mailboxTotalBytes = qint64(256) * 1024 * 1024;
        // How fast nicks are bound to keys, and how many one key holds.
        NamingService::BindingLimits bindingLimits;
        // The room's recent lines, for a bound key back after a while.
        RoomHistory::Settings history;
    };

    // What one writer thread carries in a second, with time to spare for
    // reading, the relay and handshakes on the same cores: alone, one
    // carried 116,000 a second to 5000 clients (bench_load --carry).
    static constexpr int deliveriesPerWriter = 70000;

    explicit ChatServer(QObject *parent = nullptr);
    ChatServer(const Options &options, QObject *parent = nullptr);
    ~ChatServer() override;

    bool listen(const QHostAddress &address, quint16 port) { return m_admission.listen(address, port); }
    quint16 port() const { return m_admission.port(); }
    // TLS beside the plain port; a new key serves the connections after it.
    bool setTlsIdentity(const QSslKey &key, const QSslCertificate &certificate, QString *problem = nullptr)
    {
        return m_admission.setTlsIdentity(key, certificate, problem);
    }
    bool listenTls(const QHostAddress &address, quint16 port) { return m_admission.listenTls(address, port); }
    quint16 tlsPort() const { return m_admission.tlsPort(); }
    QString errorString() const { return m_admission.errorString(); }
    // The system's handles of the connected clients, oldest first.
    QList<qintptr> clientDescriptors() const;
    int clientCount() const { return int(m_clients.size()); }
    // What the machine holds, its TLS handshakes included.
    int connectionsFrom(const QHostAddress &machine) const { return m_admission.connectionsFrom(machine); }
    // Nicks named over TLS are bound to their client keys here; the stores
    // stay the caller's. Without bindings, nicks follow the address rules
    // alone; without mailboxes, a private line to someone away is refused.
    // `slow` stores (ones that wait for the network or the disk) are asked
    // on a thread of their own, which alone uses them from then on. With a
    // history, a bound key back gets what the room said meanwhile.
    void setNickBindings(NickBindings *bindings, bool slow = false, Mailboxes *mailboxes = nullptr,
                         HistoryStore *history = nullptr);
    // From now on one of the chat's servers; the transport stays the caller's.
    void joinCluster(cluster::Transport *transport);
    void leaveCluster() { m_membership.leave(); }
    // On the way out: one "Сервер" line to every named client, and whether
    // everything queued has left since.
    void sayToEveryone(const QString &text);
    bool drained() const { return m_writers.drained(); }

private:
    using Client = server::Client;

    // What the chat's other servers ask of this one.
    cluster::Membership::Room asTheChatsRoom();
    void loseNickToAnotherServer(const QByteArray &nick);
    // A "Сервер" line to this server's user of the nick; false for none.
    bool tellHere(const QByteArray &nick, const QString &text);

    void onArrived(QTcpSocket *socket, const QHostAddress &machine, TlsSession *tls, bool admitted);
    // A whole message, as its Incoming read it.
    void onMessage(Client *client, const QByteArray &message);
    void onOversized(Client *client, const QByteArray &kind);
    void name(Client *client, const QByteArray &answer);
    void named(Client *client, const QByteArray &nick, const Naming &naming, qint64 boundSinceMs);
    void refuse(Client *client, const QString &why, const QString &logged);
    // `alerted`: its writer ends the connection, after the TLS alert it
    // was handed, which a shutdown here could overtake.
    void drop(Client *client, bool alerted = false);
    // Over TLS, the client broke the protocol or said goodbye: the alert
    // it is due, then the end.
    void endTls(Client *client);
    void post(Client *client, const QByteArray &message);
    // To a connection by its writer's link, if it is still there.
    void postTo(Writers::Link link, const QByteArray &message);
    void usersChanged(bool local);
    // The list as it is now, to the writers, and to every named client.
    void sendUserList();
    // Every change of a client's state goes through here.
    void setState(Client *client, Client::State state);

    Options m_options;
    FoldedLog m_log;
    Admission m_admission;
    Writers m_writers;
    cluster::Membership m_membership;
    NickBindings *m_bindings = nullptr;
    NamingService m_naming;
    QList<Client *> m_clients;      // in the order they came
    QSet<const Client *> m_live;    // the same, to ask of in passing
    // The named ones, and the other servers' users, by nick key.
    using Directory = Router::Directory;
    Directory m_directory{m_membership.others()};
    QHash<Writers::Link, Client *> m_links;
    // The named ones in the order they came, for the list and every line.
    Roster m_roster;
    quint64 m_arrivals = 0;
    QTimer m_listDue;
    QElapsedTimer m_listMade;
    static constexpr qint64 listEveryMs = 25;
    LineBudgets m_budgets;
    QTimer m_budgetSweep;
    bool m_auditUnderWay = false;
    QElapsedTimer m_clock;
    // Whose each "#N" a connection still owes an answer to is.
    Questions m_questions;
    // The lines kept for owners away.
    Keeper m_keeper;
    // What the room said, for those back.
    RoomHistory m_history;
    // A named user's line, once through the parts above.
    Router m_router{{m_budgets, m_directory, m_roster, m_writers, m_keeper, m_history, m_questions, m_membership,
                     m_log, m_clock}};
    // Last: gone first, once what it runs has ended, so that no answer
    // comes to what is already gone.
    std::unique_ptr<StoreThread> m_storeThread;
};

} // namespace server
