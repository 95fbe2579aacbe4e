#include "server/admission/naming.h"

#include "server/log/log.h"
#include "server/rules/nickrules.h"

#include "wire/codec.h"

#include <QDateTime>
#include <QThread>

namespace server {

NamingService::NamingService(int maxNickBytes, Holders holders, QObject *parent)
    : QObject(parent)
    , m_maxNickBytes(maxNickBytes)
    , m_holders(std::move(holders))
{
}

NamingService::~NamingService()
{
    setBindings(nullptr, false);
}

void NamingService::setBindings(NickBindings *bindings, bool slow)
{
    // What the old store still does is waited for: it is the caller's again
    // once this returns. Its answers, if any, find nobody waiting.
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
        m_thread.reset();
        m_worker = nullptr;
    }
    m_waiting.clear();
    m_bindings = bindings;
    if (bindings && slow) {
        m_thread = std::make_unique<QThread>();
        m_thread->setObjectName(QStringLiteral("nick bindings"));
        m_worker = new QObject;
        m_worker->moveToThread(m_thread.get());
        connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread->start();
    }
}

template<typename Result>
void NamingService::ask(quint64 ticket, std::function<Result(NickBindings &)> work, std::function<void(Result)> then)
{
    if (!m_worker) {
        const Result result = work(*m_bindings);
        if (m_waiting.contains(ticket))
            then(result);
        return;
    }
    NickBindings *bindings = m_bindings;
    QMetaObject::invokeMethod(m_worker, [this, bindings, ticket, work = std::move(work), then = std::move(then)] {
        const Result result = work(*bindings);
        // Queued to this object: gone meanwhile, and the answer goes with it.
        QMetaObject::invokeMethod(this, [this, ticket, result, then] {
            if (m_waiting.contains(ticket))
                then(result);
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

quint64 NamingService::name(const Request &request, Done done)
{
    const quint64 ticket = ++m_lastTicket;
    m_waiting.insert(ticket, std::move(done));
    // Begun from the loop, so that the caller has its ticket before any
    // answer, and no answer runs inside the caller's own call.
    QMetaObject::invokeMethod(this, [this, ticket, request] {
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
        bool unavailable = false;
    };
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
    NickHolders holders = m_holders(request.nick);
    if (bound)
        holders.boundTo = bound->key;
    const Naming naming = judgeNick(request.nick, m_maxNickBytes, request.machine, request.key, holders);
    if (std::holds_alternative<Refuse>(naming) || request.key.isEmpty()) {
        finish(ticket, naming);
        return;
    }
    const qint64 boundSinceMs = bound ? bound->firstSeenMs : QDateTime::currentMSecsSinceEpoch();
    struct Kept
    {
        std::optional<Refuse> refused;
        bool bound = false;
    };
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ask<Kept>(
        ticket,
        [request, bound, now](NickBindings &bindings) {
            Kept kept;
            kept.refused = keepBinding(bindings, request.nick, request.key, bound, now, &kept.bound);
            return kept;
        },
        [this, ticket, request, boundSinceMs](const Kept &kept) {
            if (kept.refused) {
                finish(ticket, *kept.refused);
                return;
            }
            if (kept.bound)
                logLine(QStringLiteral("binds %1 to its key").arg(wire::fromWindows1251(request.nick)));
            // Whoever took the nick here while the store was asked is asked
            // about now; the binding is this key's either way.
            NickHolders holders = m_holders(request.nick);
            holders.boundTo = request.key;
            finish(ticket, judgeNick(request.nick, m_maxNickBytes, request.machine, request.key, holders), boundSinceMs);
        });
}

void NamingService::finish(quint64 ticket, const Naming &naming, qint64 boundSinceMs)
{
    const Done done = m_waiting.take(ticket);
    if (done)
        done(naming, boundSinceMs);
}

} // namespace server
