/*
 * Keeps lines for owners of nicks who are away, and gives them out when the owner arrives. keep
 * queues a line, and keepDue writes the queue in batches and tells each sender the outcome.
 * arrived starts a KeptDelivery, whose steps carryOut performs, with read and answered feeding it
 * further. While a keep or a delivery is under way for an owner, toOwner holds live lines back so
 * that they come after the older ones.
 */
#include "server/delivery/keeper.h"

#include "server/log/log.h"
#include "server/rules/keptlines.h"
#include "server/rules/relay.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QDateTime>

#include <memory>
#include <utility>

namespace server {

Keeper::Keeper(const Settings &settings, Room room, LineBudgets &budgets, Questions &questions, QObject *parent)
    : QObject(parent), m_settings(settings), m_room(std::move(room)), m_budgets(budgets), m_questions(questions)
{
    // Set up here but started by setStores, and only while there are mailboxes: sweep uses them
    // without a check.
    m_sweep.setInterval(3600 * 1000);
    connect(&m_sweep, &QTimer::timeout, this, [this] {
        sweep();
        forgetAwayShares();
    });
}

void Keeper::setStores(NickBindings *bindings, Mailboxes *mailboxes, StoreThread *thread)
{
    m_keepsUnderWay.clear();
    m_due.clear();
    m_keepingNow = false;
    m_bindings = bindings;
    // Without bindings no one can be shown to own a nick, so mailboxes are not used either; the
    // other methods test m_mailboxes alone.
    m_mailboxes = bindings ? mailboxes : nullptr;
    m_thread = thread;
    // What was on its way from the last stores stays there for next time,
    // and nothing waits behind it any longer.
    for (auto it = m_owners.begin(); it != m_owners.end(); ++it) {
        // Reset before releasing: with a delivery or a keep still counted, underWay would hold the
        // lines on. The keeps were cleared above for the same reason.
        it->kept.reset();
        releaseHeld(it.key());
    }
    m_sweep.stop();
    if (m_mailboxes) {
        sweep();
        m_sweep.start();
    }
}

SenderId Keeper::awayShare(const QString &owner)
{
    // Any nick may be written to before the store says whether it is
    // someone's: a flood of made-up ones is not kept shares for.
    if (m_awayShares.size() > maxAwayShares)
        forgetAwayShares();
    const SenderId share = SenderId::away(owner);
    m_awayShares.insert(share);
    return share;
}

void Keeper::forgetAwayShares()
{
    for (const SenderId &owner : std::as_const(m_awayShares))
        m_budgets.forgetAddressee(owner);
    m_awayShares.clear();
}

void Keeper::keep(const QString &owner, const QByteArray &recipient, const QByteArray &line, const Sender &sender)
{
    // Counted before the store is asked, so that from now on toOwner holds what comes live for
    // this owner.
    ++m_keepsUnderWay[owner];
    m_due.push_back({owner, recipient, {0, sender.nick, line, QDateTime::currentMSecsSinceEpoch(), sender.share}, sender.link});
    // One batch at a time: while one is with the store, the line waits in m_due for the keepDue at
    // its end.
    if (!m_keepingNow)
        keepDue();
}

void Keeper::keepDue()
{
    // Those that came while the store kept the last ones go together: one
    // write to the disk for a burst, not one each.
    if (m_due.empty() || !m_mailboxes)
        return;
    m_keepingNow = true;
    NickBindings *bindings = m_bindings;
    Mailboxes *mailboxes = m_mailboxes;
    const Mailboxes::Limits limits = m_settings.limits;
    // Taking the queue leaves m_due empty for newcomers. Both functions below share this batch, as
    // outcomes are matched to it by index.
    auto due = std::make_shared<std::vector<Due>>(std::exchange(m_due, {}));
    // Nothing: no binding; an empty result: the store did not answer.
    using Outcomes = std::vector<std::optional<Mailboxes::Kept>>;
    askStore<Outcomes>(
        m_thread,
        [=] {
            // One outcome for each due line, Unavailable until something better is known, so a
            // failed lookup can simply move on.
            Outcomes outcomes(due->size(), Mailboxes::Kept::Unavailable);
            QList<Mailboxes::Keeping> keeping;
            std::vector<size_t> bound;
            for (size_t i = 0; i < due->size(); ++i) {
                // Only a nick that is some key's: anyone could take another
                // and read what waited.
                bool unavailable = false;
                const Due &one = (*due)[i];
                const std::optional<NickBindings::Binding> binding = bindings->find(one.owner, &unavailable);
                if (!binding) {
                    if (!unavailable)
                        outcomes[i].reset();
                    continue;
                }
                keeping.append({one.owner, binding->nick, binding->key, one.line});
                // Remembers where each line asked for stood. With three due and the second
                // unbound, bound is {0, 2}, and stored[1] goes to outcomes[2].
                bound.push_back(i);
            }
            const QList<Mailboxes::Kept> stored = mailboxes->keepAll(keeping, limits);
            for (size_t k = 0; k < bound.size(); ++k)
                outcomes[bound[k]] = stored[qsizetype(k)];
            return outcomes;
        },
        [this, due](const Outcomes &outcomes) {
            m_keepingNow = false;
            for (size_t i = 0; i < due->size(); ++i) {
                const Due &one = (*due)[i];
                const std::optional<Mailboxes::Kept> outcome = outcomes[i];
                // Zero or below: should setStores have cleared the count meanwhile, this makes -1
                // and the entry still goes. It must go, as underWay asks only whether it is there.
                if (--m_keepsUnderWay[one.owner] <= 0)
                    m_keepsUnderWay.remove(one.owner);
                const QString shown = wire::fromWindows1251(one.recipient);
                QString notice;
                // A nick bound to no key gets the same notice as a silent store; only the latter
                // is logged, which is why that case tests outcome.
                switch (outcome.value_or(Mailboxes::Kept::Unavailable)) {
                case Mailboxes::Kept::Kept:
                    notice = keptNotice(shown);
                    break;
                case Mailboxes::Kept::Full:
                    notice = mailboxFullNotice(shown, m_settings.limits.mostLines);
                    break;
                case Mailboxes::Kept::OwnerFull:
                    notice = mailboxBytesFullNotice(shown, m_settings.limits.mostOwnerBytes);
                    break;
                case Mailboxes::Kept::SenderFull:
                    notice = senderShareFullNotice(shown, m_settings.limits.mostSenderBytes);
                    break;
                case Mailboxes::Kept::StoreFull:
                    logLine(QStringLiteral("a line for %1 was not kept: the kept lines take their most in all (%2 MB)")
                                .arg(shown)
                                .arg(m_settings.limits.mostTotalBytes / (1024 * 1024)));
                    notice = storeFullNotice(shown);
                    break;
                case Mailboxes::Kept::Unavailable:
                    if (outcome)
                        logLine(QStringLiteral("a line for %1 could not be kept: the store does not answer").arg(shown));
                    notice = notInChat(shown);
                    break;
                }
                m_room.post(one.senderLink, serverLine(notice));
                // Its owner came meanwhile: what was kept is due now, and
                // what came live since waited behind it.
                Writers::Link link = 0;
                // A kept line goes on through the delivery, and carryOut sees to the held ones;
                // otherwise they may go now, unless another keep is under way.
                if (Owner *here = ownerHere(one.owner, &link)) {
                    if (outcome == Mailboxes::Kept::Kept && here->kept)
                        carryOut(link, here->kept->more());
                    else
                        releaseHeld(link);
                }
            }
            keepDue();
        });
}

Keeper::Owner *Keeper::ownerHere(const QString &key, Writers::Link *link)
{
    const auto found = m_ownerLinks.constFind(key);
    if (found == m_ownerLinks.cend())
        return nullptr;
    *link = *found;
    const auto owner = m_owners.find(*found);
    return owner == m_owners.end() ? nullptr : &*owner;
}

void Keeper::arrived(Writers::Link link, const QString &owner, const QByteArray &nick, const QByteArray &key,
                     KeptDelivery::Asking asking)
{
    // What waited for it comes before anything newer.
    m_budgets.forgetAddressee(SenderId::away(owner));
    m_awayShares.remove(SenderId::away(owner));
    Owner &here = m_owners[link];
    here.key = owner;
    here.nick = nick;
    here.clientKey = key;
    // A later link under the same nick replaces the earlier one here, while m_owners keeps both
    // until each leaves.
    m_ownerLinks.insert(owner, link);
    // A client without a key gets no delivery, since the mailbox is read by key.
    if (m_mailboxes && !key.isEmpty()) {
        here.kept.emplace(asking);
        carryOut(link, here.kept->more());
    }
}

void Keeper::toOwner(Writers::Link link, const QByteArray &line)
{
    const auto owner = m_owners.find(link);
    if (owner != m_owners.end() && underWay(*owner))
        owner->held.push_back(line);
    else
        m_room.post(link, line);
}

bool Keeper::answered(Writers::Link link, const QByteArray &message)
{
    const auto owner = m_owners.find(link);
    // False leaves the message to the caller: it is taken only from a known owner whose delivery
    // awaits answers, and only when nickOfAnswer accepts it.
    if (owner == m_owners.end() || !owner->kept || !owner->kept->awaitsAnswers() || !wire::nickOfAnswer(message))
        return false;
    carryOut(link, owner->kept->answered(message, QDateTime::currentDateTime()));
    return true;
}

void Keeper::left(Writers::Link link)
{
    const auto owner = m_owners.find(link);
    if (owner == m_owners.end())
        return;
    // Answered for before it went: those it has.
    if (owner->kept)
        if (const std::optional<qint64> upTo = owner->kept->leaving())
            remove(*owner, *upTo);
    // The name may already belong to a newer link: if 5 came first and 7 took the nick, 5 leaving
    // must not erase the entry for 7.
    const auto named = m_ownerLinks.constFind(owner->key);
    if (named != m_ownerLinks.cend() && *named == link)
        m_ownerLinks.erase(named);
    m_owners.erase(owner);
}

bool Keeper::underWay(const Owner &owner) const
{
    return (owner.kept && owner.kept->underWay()) || m_keepsUnderWay.contains(owner.key);
}

void Keeper::releaseHeld(Writers::Link link)
{
    const auto owner = m_owners.find(link);
    if (owner == m_owners.end() || underWay(*owner))
        return;
    for (const QByteArray &line : std::exchange(owner->held, {}))
        m_room.post(link, line);
}

// Performs one round of steps. read comes back here with what it found, so a long mailbox is
// worked through page by page.
void Keeper::carryOut(Writers::Link link, KeptDelivery::Steps steps)
{
    const auto owner = m_owners.find(link);
    if (owner == m_owners.end())
        return;
    for (const QByteArray &message : steps.post) {
        // Its answer comes back in turn with the history's.
        if (message.startsWith("#N"))
            m_questions.asked(link, Questions::Asker::Kept);
        m_room.post(link, message);
    }
    if (steps.readAfter)
        read(link, *owner, *steps.readAfter);
    if (steps.removeUpTo)
        remove(*owner, *steps.removeUpTo);
    const QString shown = wire::fromWindows1251(owner->nick);
    for (const auto &[sender, lines] : steps.delivered)
        m_room.tell(sender, deliveredNotice(shown, lines));
    // Called on every round, yet the held lines are posted only once underWay says no.
    releaseHeld(link);
}

void Keeper::read(Writers::Link link, const Owner &owner, qint64 after)
{
    Mailboxes *mailboxes = m_mailboxes;
    using Found = std::optional<QList<Mailboxes::Line>>;
    // The owner may leave before the answer comes, so the work takes copies of the box and key,
    // and the answer looks the link up again.
    askStore<Found>(
        m_thread,
        [mailboxes, box = owner.key, key = owner.clientKey, after] {
            return mailboxes->waiting(box, key, after, KeptDelivery::page);
        },
        [this, link](const Found &lines) {
            const auto owner = m_owners.find(link);
            if (owner == m_owners.end() || !owner->kept)
                return;
            if (!lines)
                logLine(QStringLiteral("the lines kept for %1 cannot be read now").arg(wire::fromWindows1251(owner->nick)));
            carryOut(link, owner->kept->read(lines, QDateTime::currentDateTime()));
        });
}

void Keeper::remove(const Owner &owner, qint64 upTo)
{
    Mailboxes *mailboxes = m_mailboxes;
    // left erases the owner right after calling this, so nothing here may refer to it later: key
    // and nick are copied. A failed removal is only logged.
    askStore<bool>(
        m_thread,
        [mailboxes, box = owner.key, key = owner.clientKey, upTo] { return mailboxes->removeUpTo(box, key, upTo); },
        [nick = owner.nick](bool removed) {
            if (!removed)
                logLine(QStringLiteral("kept lines delivered to %1 could not be taken out of the store")
                            .arg(wire::fromWindows1251(nick)));
        });
}

void Keeper::sweep()
{
    struct Expired
    {
        QByteArray owner;
        QByteArray sender;
        int lines = 0;
    };
    Mailboxes *mailboxes = m_mailboxes;
    // Widened before multiplying: 30 days are 2592000000 ms, more than a 32-bit int holds.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() - qint64(m_settings.days) * 24 * 3600 * 1000;
    askStore<QList<Expired>>(
        m_thread,
        [=] {
            QList<Expired> told;
            // Only neighbours are joined: lines for one owner from senders A, A, B, A become three
            // notices, of 2, 1 and 1.
            for (const auto &[box, line] : mailboxes->expire(before)) {
                if (!told.isEmpty() && told.last().owner == box.ownerNick && told.last().sender == line.sender)
                    ++told.last().lines;
                else
                    told.append({box.ownerNick, line.sender, 1});
            }
            return told;
        },
        [this](const QList<Expired> &expired) {
            for (const Expired &e : expired)
                m_room.tell(e.sender, expiredNotice(wire::fromWindows1251(e.owner), e.lines, m_settings.days));
        });
}

} // namespace server
