#pragma once

#include "server/budgets/budget.h"
#include "server/stores/nickbindings.h"
#include "server/stores/storethread.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <optional>
#include <variant>

namespace server {

// What a first "#N" answer does, given who holds its nick now.
struct Accept
{
};
// The same machine again: a client whose link dropped connects again before
// keep-alive has noticed the old connection, which is closed.
struct TakeOver
{
};
struct Refuse
{
    QString why;    // as the user is told
    QString logged; // as the log says it
};
using Naming = std::variant<Accept, TakeOver, Refuse>;

struct NickHolders
{
    // The machine of this server's holder of the nick, if any.
    std::optional<QHostAddress> local;
    // The machine of another server's holder, as that server told it.
    std::optional<QString> remote;
    // The client key the nick belongs to, once one has named it over TLS.
    std::optional<QByteArray> boundTo;
    // The nick as its holder or owner has it, which may only look like the
    // newcomer's: a refusal names it.
    QByteArray heldAs = {};
};

// `key` is the newcomer's client key; empty for a plain connection or a
// TLS one without a certificate. A bound nick is its key's from any
// address, and nobody else's; an unbound one follows the address rules.
Naming judgeNick(const QByteArray &nick, int maxBytes, const QHostAddress &machine, const QByteArray &key,
                 const NickHolders &holders);

// After the rules let the client have the nick: a key binds it the first
// time (`newlyBound` then says so), and its owner is seen again later.
// `mostPerKey`: the bindings one key may hold, -1 for no limit.
std::optional<Refuse> keepBinding(NickBindings &bindings, const QByteArray &nick, const QByteArray &key,
                                  const std::optional<NickBindings::Binding> &bound, qint64 nowMs,
                                  bool *newlyBound = nullptr, int mostPerKey = -1);
// For a nick bound to another key.
Refuse boundToAnother(const QByteArray &nick, const QByteArray &owned = {});
// The store cannot say now: binding the nick regardless might bind it twice.
Refuse bindingsUnavailable(const QByteArray &nick);


// Who a connection may be, from its "#N" answer: the nick rules, who holds
// the nick here and on the chat's other servers, and the key it is bound
// to. A store of bindings may be slow (JetStream waits for NATS's answer,
// and a frozen NATS answers nothing), so such a store is asked on a thread
// of its own and its answer comes back to this thread's loop: while one
// client's nick is looked up, that client waits and nobody else does.
class NamingService : public QObject
{
public:
    struct Request
    {
        QByteArray nick;
        QHostAddress machine;
        QByteArray key; // its TLS client key, empty for none
    };
    // Who holds a nick at this moment, bindings aside.
    using Holders = std::function<NickHolders(const QByteArray &nick)>;
    // With the naming, since when the nick has been its key's (ms since the
    // epoch), 0 for a nick bound to no key.
    using Done = std::function<void(const Naming &naming, qint64 boundSinceMs)>;

    // How fast new bindings are made. A person binds one nick, maybe two;
    // without a limit one machine bound hundreds a minute, each for a
    // year, and their owners were then told the nick was someone else's.
    struct BindingLimits
    {
        double addressBurst = 5;     // new bindings from one address at once
        double addressPerHour = 5;   // and then
        double keyBurst = 3;         // from one key
        double keyPerHour = 1;
        int mostPerKey = 5;          // bindings one key holds
    };

    NamingService(int maxNickBytes, Holders holders, QObject *parent = nullptr);
    void setBindingLimits(const BindingLimits &limits) { m_limits = limits; }

    // The store and the thread stay the caller's; with a thread, the store
    // is asked there alone. Without a store, nicks follow the address rules
    // alone. Answers of the last store still under way are dropped.
    void setBindings(NickBindings *bindings, StoreThread *thread);
    // Called where the store is asked, right after a nick is bound to a
    // key it was not bound to before.
    void setNewlyBound(std::function<void(const QString &folded)> newlyBound) { m_newlyBound = std::move(newlyBound); }

    // Decides, at once or later: `done` is called once, on this thread,
    // unless the ticket is cancelled first (its client went).
    quint64 name(const Request &request, Done done);
    void cancel(quint64 ticket) { m_waiting.remove(ticket); }

private:
    // Runs the work on the store, where the store lives, and hands its
    // result to `then` here if the ticket still waits.
    template<typename Result>
    void ask(quint64 ticket, std::function<Result(NickBindings &)> work, std::function<void(Result)> then);
    void begin(quint64 ticket, const Request &request);
    void finish(quint64 ticket, const Naming &naming, qint64 boundSinceMs = 0);
    void looked(quint64 ticket, const Request &request, const std::optional<NickBindings::Binding> &bound,
                bool unavailable);

    // A new binding may be made from here and by this key now; said why
    // not in words when not.
    std::optional<Refuse> bindingRefused(const Request &request);
    void chargeBinding(const Request &request);

    int m_maxNickBytes;
    Holders m_holders;
    BindingLimits m_limits;
    QHash<QHostAddress, Budget> m_addressBindings;
    QHash<QByteArray, Budget> m_keyBindings;
    NickBindings *m_bindings = nullptr;
    StoreThread *m_thread = nullptr;
    std::function<void(const QString &)> m_newlyBound;
    QHash<quint64, Done> m_waiting;
    quint64 m_lastTicket = 0;
};

} // namespace server
