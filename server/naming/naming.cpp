/*
 * Decides whether a client may have the nick it asks for, and ties nicks to client keys. A request
 * gets a ticket and waits in `m_waiting`; `begin` applies the nick rules and looks the nick up,
 * `looked` judges it against its holders and may bind it, and `finish` hands over the answer. Each
 * step after a store call runs only while its ticket still waits, so cancelling a client or
 * changing the store needs no other clean-up. `judgeNick` and `keepBinding` keep no state of their
 * own: the first decides from what it is given, the second works on the store passed to it.
 */
#include "server/naming/naming.h"

#include "server/log/log.h"
#include "server/rules/nickrules.h"

#include "wire/codec.h"

#include <QDateTime>

#include <cmath>

namespace server {

NamingService::NamingService(int maxNickBytes, Holders holders, QObject *parent)
    : QObject(parent)
    , m_maxNickBytes(maxNickBytes)
    , m_holders(std::move(holders))
{
}

// Requests still waiting are forgotten, and their `done` is not called. The new-binding callback
// goes with the old store, so `setNewlyBound` has to be called after this, not before.
void NamingService::setBindings(NickBindings *bindings, StoreThread *thread)
{
    m_waiting.clear();
    m_bindings = bindings;
    m_thread = thread;
    m_newlyBound = nullptr;
}

// Cancelling a ticket stops the answer, not the work: what was already handed over may still read
// or write the store, and only `then` is skipped.
template<typename Result>
void NamingService::ask(quint64 ticket, std::function<Result(NickBindings &)> work, std::function<void(Result)> then)
{
    // Copied here so that the work touches no member from the store's thread, and still goes to
    // the store it was meant for if `setBindings` changes the member meanwhile. That store has to
    // outlive the work handed to it.
    NickBindings *bindings = m_bindings;
    askStore<Result>(
        m_thread, [bindings, work = std::move(work)] { return work(*bindings); },
        [this, ticket, then = std::move(then)](const Result &result) {
            if (m_waiting.contains(ticket))
                then(result);
        });
}

quint64 NamingService::name(const Request &request, Done done)
{
    // Counted up before use, so the first ticket is 1 and a caller may keep 0 for "no ticket".
    const quint64 ticket = ++m_lastTicket;
    m_waiting.insert(ticket, std::move(done));
    // Begun from the loop, so that the caller has its ticket before any
    // answer, and no answer runs inside the caller's own call.
    QMetaObject::invokeMethod(this, [this, ticket, request] {
        // The client may have gone, or the store been changed, between `name` and this turn of the
        // loop.
        if (m_waiting.contains(ticket))
            begin(ticket, request);
    }, Qt::QueuedConnection);
    return ticket;
}

void NamingService::begin(quint64 ticket, const Request &request)
{
    // The rules that need no store come first: a nick nobody could have
    // costs the store nothing.
    if (const std::optional<QString> problem = nickProblem(request.nick, m_maxNickBytes)) {
        finish(ticket, Refuse{*problem, QStringLiteral("nick refused: %1").arg(*problem)});
        return;
    }
    if (!m_bindings) {
        finish(ticket, judgeNick(request.nick, m_maxNickBytes, request.machine, request.key, m_holders(request.nick)));
        return;
    }
    struct Found
    {
        std::optional<NickBindings::Binding> bound;
        // Tells a lookup that failed from a nick that is bound to nobody: `looked` treats the two
        // differently.
        bool unavailable = false;
    };
    // `keepBinding` folds the nick the same way, so the lookup and the later claim meet on one
    // entry.
    const QString folded = nickKey(request.nick);
    ask<Found>(
        ticket,
        [folded](NickBindings &bindings) {
            Found found;
            found.bound = bindings.find(folded, &found.unavailable);
            return found;
        },
        [this, ticket, request](const Found &found) { looked(ticket, request, found.bound, found.unavailable); });
}

void NamingService::looked(quint64 ticket, const Request &request, const std::optional<NickBindings::Binding> &bound,
                           bool unavailable)
{
    // A store that cannot say refuses a client with a key (it would bind
    // the nick, maybe twice); a plain one keeps the address rules, so the
    // chat goes on meanwhile.
    if (unavailable && !request.key.isEmpty()) {
        finish(ticket, bindingsUnavailable(request.nick));
        return;
    }
    // Asked only now, as the holders may have changed while the store was looking.
    NickHolders holders = m_holders(request.nick);
    if (bound) {
        holders.boundTo = bound->key;
        holders.heldAs = bound->nick;
    }
    const Naming naming = judgeNick(request.nick, m_maxNickBytes, request.machine, request.key, holders);
    // Only a nick the rules have granted goes on to be bound or renewed, and only for a client
    // with a key. A plain client ends here, with 0 for "bound since".
    if (std::holds_alternative<Refuse>(naming) || request.key.isEmpty()) {
        finish(ticket, naming);
        return;
    }
    // The rate limits are for new bindings alone; an owner coming back is not held to them.
    if (!bound) {
        if (const std::optional<Refuse> refused = bindingRefused(request)) {
            finish(ticket, *refused);
            return;
        }
    }
    const qint64 boundSinceMs = bound ? bound->firstSeenMs : QDateTime::currentMSecsSinceEpoch();
    struct Kept
    {
        std::optional<Refuse> refused;
        bool bound = false;
    };
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The work may run on another thread, so it takes copies of the request, the limit and the
    // callback instead of `this`.
    ask<Kept>(
        ticket,
        [request, bound, now, newlyBound = m_newlyBound, mostPerKey = m_limits.mostPerKey](NickBindings &bindings) {
            Kept kept;
            kept.refused = keepBinding(bindings, request.nick, request.key, bound, now, &kept.bound, mostPerKey);
            if (kept.bound && newlyBound)
                newlyBound(nickKey(request.nick));
            return kept;
        },
        [this, ticket, request, boundSinceMs](const Kept &kept) {
            if (kept.refused) {
                finish(ticket, *kept.refused);
                return;
            }
            if (kept.bound) {
                // Charged only once the store has really bound the nick: a claim that was refused
                // costs the address and the key nothing.
                chargeBinding(request);
                logLine(QStringLiteral("binds %1 to its key").arg(wire::fromWindows1251(request.nick)));
            }
            // Whoever took the nick here while the store was asked is asked
            // about now; the binding is this key's either way.
            NickHolders holders = m_holders(request.nick);
            holders.boundTo = request.key;
            // With `boundTo` set to its own key, the client is past the address rules: a local
            // holder is taken over, whatever its machine, and otherwise the nick is simply
            // accepted.
            finish(ticket, judgeNick(request.nick, m_maxNickBytes, request.machine, request.key, holders), boundSinceMs);
        });
}

std::optional<Refuse> NamingService::bindingRefused(const Request &request)
{
    // Budgets that are full again say nothing: they go, so that made-up
    // addresses and keys cost no memory for long.
    const auto forgetFull = [](auto &budgets) {
        // Small tables are left alone, so the walk over all entries is paid for only from 4096 on.
        if (budgets.size() < 4096)
            return;
        for (auto it = budgets.begin(); it != budgets.end();)
            it = it->isFull() ? budgets.erase(it) : std::next(it);
    };
    forgetFull(m_addressBindings);
    forgetFull(m_keyBindings);
    const QString nick = wire::fromWindows1251(request.nick);
    const auto address = m_addressBindings.find(request.machine);
    // An address without an entry has nothing charged against it, and passes. The wait told is the
    // time one binding takes to come back: at the default 5 an hour, ceil(60 / 5) = 12 minutes.
    if (address != m_addressBindings.end() && !address->allows(1))
        return Refuse{QStringLiteral("Ник «%1» не привязан: с вашего компьютера только что привязано уже %2 новых ников, "
                                     "следующий можно будет привязать через %3 мин.")
                          .arg(nick)
                          .arg(int(m_limits.addressBurst))
                          .arg(int(std::ceil(60.0 / std::max(m_limits.addressPerHour, 1e-9)))),
                      QStringLiteral("new bindings from one address over their rate")};
    const auto key = m_keyBindings.find(request.key);
    // Both budgets must allow the binding: a new address does not help a key that has used up its
    // own.
    if (key != m_keyBindings.end() && !key->allows(1))
        return Refuse{QStringLiteral("Ник «%1» не привязан: ваш ключ только что привязал уже %2 новых ника, следующий можно "
                                     "будет привязать позже")
                          .arg(nick)
                          .arg(int(m_limits.keyBurst)),
                      QStringLiteral("new bindings of one key over their rate")};
    return std::nullopt;
}

// Budgets are made at the first charge, with the limits of that moment; later changes to the
// limits do not reach them. Hourly rates are divided by 3600 into rates per second, so 1 an hour
// becomes about 0.00028.
void NamingService::chargeBinding(const Request &request)
{
    auto address = m_addressBindings.find(request.machine);
    if (address == m_addressBindings.end())
        address = m_addressBindings.insert(request.machine,
                                           Budget(m_limits.addressBurst, m_limits.addressPerHour / 3600.0));
    address->charge(1);
    auto key = m_keyBindings.find(request.key);
    if (key == m_keyBindings.end())
        key = m_keyBindings.insert(request.key, Budget(m_limits.keyBurst, m_limits.keyPerHour / 3600.0));
    key->charge(1);
}

void NamingService::finish(quint64 ticket, const Naming &naming, qint64 boundSinceMs)
{
    // Taken out before the call, so `done` runs at most once and may itself ask for another name
    // or cancel. A ticket no longer there yields an empty function, which is skipped.
    const Done done = m_waiting.take(ticket);
    if (done)
        done(naming, boundSinceMs);
}

Refuse boundToAnother(const QByteArray &nick, const QByteArray &owned)
{
    return Refuse{nickOwned(wire::fromWindows1251(nick), wire::fromWindows1251(owned)),
                  QStringLiteral("nick bound to another key")};
}

// The order decides: the nick rules, then the binding, then the holder on another server, then the
// one here.
Naming judgeNick(const QByteArray &nick, int maxBytes, const QHostAddress &machine, const QByteArray &key,
                 const NickHolders &holders)
{
    if (const std::optional<QString> problem = nickProblem(nick, maxBytes))
        return Refuse{*problem, QStringLiteral("nick refused: %1").arg(*problem)};
    // A binding settles the matter alone. Neither the newcomer's address nor a holder on another
    // server is looked at.
    if (holders.boundTo) {
        if (key != *holders.boundTo)
            return boundToAnother(nick, holders.heldAs);
        // Its owner, from wherever it comes now: the older connection goes.
        return holders.local ? Naming{TakeOver{}} : Naming{Accept{}};
    }
    // Held on another server: from the same machine it is the same user come
    // back through this server, and that server lets the nick go when it
    // hears of it here. Asked first, so that a refused newcomer never costs
    // this server's holder its connection.
    if (holders.remote && *holders.remote != machine.toString())
        return Refuse{nickTaken(wire::fromWindows1251(nick), wire::fromWindows1251(holders.heldAs)),
                      QStringLiteral("nick taken on another server")};
    if (holders.local)
        return *holders.local == machine
                   ? Naming{TakeOver{}}
                   : Naming{Refuse{nickTaken(wire::fromWindows1251(nick), wire::fromWindows1251(holders.heldAs)),
                                   QStringLiteral("nick taken")}};
    // Reached when nobody here holds the nick, and any holder elsewhere is on the newcomer's own
    // machine.
    return Accept{};
}

Refuse bindingsUnavailable(const QByteArray &nick)
{
    return Refuse{QStringLiteral("Не удаётся проверить, чей ник «%1»: попробуйте подключиться позже")
                      .arg(wire::fromWindows1251(nick)),
                  QStringLiteral("nick bindings unavailable")};
}

// An empty result means no objection, not that something was written. `newlyBound` is set only for
// a fresh claim and is not cleared otherwise, so the caller starts it as false.
std::optional<Refuse> keepBinding(NickBindings &bindings, const QByteArray &nick, const QByteArray &key,
                                  const std::optional<NickBindings::Binding> &bound, qint64 nowMs, bool *newlyBound,
                                  int mostPerKey)
{
    if (key.isEmpty())
        return std::nullopt;
    const QString folded = nickKey(nick);
    if (bound) {
        // A binding lapses after days: an hour is close enough, and a user
        // who connects again soon costs the store no write.
        constexpr qint64 hourMs = 3600 * 1000;
        // Last seen at 10:00, an owner back at 10:59 writes nothing; at 11:00 the difference
        // reaches 3,600,000 ms and the time is renewed.
        if (nowMs - bound->lastSeenMs >= hourMs)
            bindings.seen(folded, *bound, nowMs);
        return std::nullopt;
    }
    // With a limit of 5, a key holding 4 may bind a fifth nick and is then refused a sixth. A
    // limit of 0 allows none, and a negative one skips the count.
    if (mostPerKey >= 0 && bindings.heldBy(key) >= mostPerKey)
        return Refuse{QStringLiteral("Ник «%1» не привязан: за вашим ключом уже %2 ников, больше одному ключу не дают; "
                                     "ники, которыми вы не пользуетесь, освобождаются сами, или их освободит "
                                     "администратор")
                          .arg(wire::fromWindows1251(nick))
                          .arg(mostPerKey),
                      QStringLiteral("its key holds its most bindings")};
    // The claim has the last word: `bound` comes from an earlier lookup, and another key may have
    // taken the nick since. First and last seen both start at now.
    switch (bindings.claim(folded, {nick, key, nowMs, nowMs})) {
    case NickBindings::Claim::Bound:
        if (newlyBound)
            *newlyBound = true;
        return std::nullopt;
    case NickBindings::Claim::Taken:
        // The claim says only that the nick is taken, so this refusal goes without the owner's
        // spelling.
        return boundToAnother(nick);
    case NickBindings::Claim::Unavailable:
        return bindingsUnavailable(nick);
    }
    return std::nullopt;
}

} // namespace server
