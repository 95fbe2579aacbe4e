/*
 * Numbers the room's lines, keeps the recent ones in memory and replays to a returning key those
 * above its mark, the last line number it is known to have. A line goes from said() into m_lines
 * and m_unwritten; tick() passes the unwritten part to the store's thread, and a failed write puts
 * it back. ask() notes a line number for each question and answered() takes them off in the same
 * order, which is how marks advance. Until the load begun by setStore() ends, lines and arrivals
 * are parked.
 */
#include "server/history/roomhistory.h"

#include "server/log/log.h"
#include "server/rules/keptlines.h"
#include "server/rules/relay.h"
#include "server/stores/storethread.h"

#include "wire/grammar.h"

#include <QDateTime>

namespace server {
namespace {

constexpr qint64 dayMs = 24 * 3600 * 1000LL;

QString leftOutNotice(qint64 lines)
{
    return QStringLiteral("Пока вас не было, сказано больше, чем сервер показывает: %1 более ранних сообщений "
                          "не показаны")
        .arg(lines);
}

} // namespace

RoomHistory::RoomHistory(const Settings &settings, Post post, Questions &questions, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_post(std::move(post))
    , m_questions(questions)
{
    // Only set up here: the timer starts once a load has succeeded, so without a store nothing
    // ticks.
    m_tick.setInterval(250);
    connect(&m_tick, &QTimer::timeout, this, &RoomHistory::tick);
    m_clock.start();
}

// The age limit is a moment on the wall clock: with 7 days, a line stamped more than 604,800,000
// ms before `nowMs` is too old.
HistoryStore::Limits RoomHistory::limits(qint64 nowMs) const
{
    return {m_settings.lines, nowMs - qint64(m_settings.days) * dayMs};
}

void RoomHistory::setStore(HistoryStore *store, StoreThread *thread)
{
    // Must come before the members change, since send() reads m_store and m_thread and empties the
    // unwritten lists cleared below.
    finish();
    // Nothing of the last store's carries over to the next.
    m_store = store;
    m_thread = thread;
    m_loaded = false;
    m_writing = false;
    m_newest = 0;
    m_lines.clear();
    m_unwritten.clear();
    m_given.clear();
    m_givenUnwritten.clear();
    m_present.clear();
    m_early.clear();
    m_tick.stop();
    if (!store || m_settings.lines <= 0)
        return;
    const HistoryStore::Limits now = limits(QDateTime::currentMSecsSinceEpoch());
    askStore<std::optional<HistoryStore::Kept>>(
        thread, [store, now] { return store->load(now); },
        [this, store](const std::optional<HistoryStore::Kept> &kept) {
            // An answer from a store replaced in the meantime must not fill the state of the new
            // one.
            if (store != m_store)
                return;
            if (!kept) {
                // Off, rather than holding every line for a store that
                // may never answer.
                logLine(QStringLiteral("the room's history cannot be read: nothing said is kept for those away"));
                // With no store, said() and arrived() return at once.
                m_store = nullptr;
                m_unwritten.clear();
                m_early.clear();
                return;
            }
            // Lines said before the store answered come after what it had.
            QList<HistoryStore::Said> early = std::exchange(m_unwritten, {});
            m_lines.assign(kept->lines.cbegin(), kept->lines.cend());
            // If the store's last number is 40 and two lines were said during the load, they
            // become 41 and 42, while the parked arrivals are replayed only up to 40.
            m_newest = kept->lastNumber;
            // Those named meanwhile were handed live what was said since.
            const qint64 beforeEarly = m_newest;
            m_given = kept->given;
            m_loaded = true;
            for (HistoryStore::Said &line : early) {
                line.number = ++m_newest;
                m_lines.push_back(line);
                m_unwritten.append(line);
            }
            trim(QDateTime::currentMSecsSinceEpoch());
            m_tick.start();
            for (const auto &[link, arrival] : std::exchange(m_early, {}))
                replay(link, arrival.key, arrival.numbered, beforeEarly);
        });
}

void RoomHistory::said(const QByteArray &sender, const QByteArray &line)
{
    if (m_settings.lines <= 0 || !m_store)
        return;
    HistoryStore::Said said{0, sender, line, QDateTime::currentMSecsSinceEpoch()};
    // The number stays 0 for now, because the last one used is unknown until the load ends; the
    // load's callback assigns it.
    if (!m_loaded) {
        m_unwritten.append(said);
        return;
    }
    said.number = ++m_newest;
    m_lines.push_back(said);
    m_unwritten.append(said);
    // The line dropped from memory may still be waiting for the store; m_unwritten holds its own
    // copy.
    if (m_lines.size() > std::size_t(m_settings.lines))
        m_lines.pop_front();
}

// `upTo` is the last line the answer will confirm. Posting, registering and noting the number
// belong together: a question missing its entry would shift later answers onto the wrong lines.
void RoomHistory::ask(Writers::Link link, Present &present, const QByteArray &question, qint64 upTo)
{
    m_post(link, question);
    m_questions.asked(link, Questions::Asker::History);
    present.asked.push_back(upTo);
}

void RoomHistory::arrived(Writers::Link link, const QByteArray &key, bool numbered)
{
    if (m_settings.lines <= 0 || !m_store || key.isEmpty())
        return;
    // Its replay, and what it has from then on, wait for the store.
    if (!m_loaded) {
        m_early.emplace_back(link, Arrival{key, numbered});
        return;
    }
    replay(link, key, numbered, m_newest);
}

void RoomHistory::replay(Writers::Link link, const QByteArray &key, bool numbered, qint64 upTo)
{
    Present &present = m_present[link];
    // Its first question at a moment of its own within the interval.
    const qint64 every = std::max(1, m_settings.askEveryMs);
    present = Present{key, m_clock.elapsed() + qint64(link % quint64(every)), {}};
    const auto given = m_given.constFind(key);
    // A key new to the room: the room's past is for those who were in it.
    if (given == m_given.cend()) {
        m_given.insert(key, m_newest);
        m_givenUnwritten.insert(key, m_newest);
        return;
    }
    const qint64 had = *given;
    // Nothing was missed, but the entry in m_present stays, so tick() can ask about lines said
    // later.
    if (had >= upTo)
        return;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    trim(nowMs);
    // Both searches need m_lines in ascending order of number. They give the first line after
    // `had` and the end of those up to `upTo`.
    auto from = std::upper_bound(m_lines.cbegin(), m_lines.cend(), had,
                                 [](qint64 number, const HistoryStore::Said &line) { return number < line.number; });
    const auto to = std::upper_bound(from, m_lines.cend(), upTo,
                                     [](qint64 number, const HistoryStore::Said &line) { return number < line.number; });
    const qsizetype available = to - from;
    const qsizetype shown = std::min<qsizetype>(available, m_settings.replay);
    from += available - shown;
    // Said since, numbers being the room's lines one after another.
    const qint64 leftOut = (upTo - had) - shown;
    if (leftOut > 0)
        m_post(link, serverLine(leftOutNotice(leftOut)));
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs);
    qint64 before = had;
    for (auto line = from; line != to; ++line) {
        if (numbered)
            ask(link, present, wire::roomLineQuestion(line->number, int(shown)), before);
        m_post(link, asDelivered(line->line, line->sender, QDateTime::fromMSecsSinceEpoch(line->saidMs), now));
        before = line->number;
    }
    // Whatever of it was given, and what was left out, is had once this is
    // answered.
    ask(link, present, wire::nickQuestion(), m_newest);
}

void RoomHistory::answered(Writers::Link link)
{
    const auto present = m_present.find(link);
    if (present == m_present.end() || present->asked.empty())
        return;
    const qint64 upTo = present->asked.front();
    present->asked.pop_front();
    qint64 &given = m_given[present->key];
    // The mark belongs to the key, not the connection, and only moves forward: a late answer on
    // another link of the same key cannot pull it back.
    if (upTo > given) {
        given = upTo;
        m_givenUnwritten.insert(present->key, upTo);
    }
}

void RoomHistory::left(Writers::Link link)
{
    m_present.remove(link);
    // Otherwise the load's callback would replay to a link that has gone and enter it in m_present
    // again.
    std::erase_if(m_early, [link](const auto &early) { return early.first == link; });
}

void RoomHistory::tick()
{
    // Each present key handed lines since its last answer is asked when
    // its moment comes; the next question waits for the answer.
    const qint64 now = m_clock.elapsed();
    for (auto it = m_present.begin(); it != m_present.end(); ++it) {
        if (it->asked.empty() && now >= it->nextAskMs && m_given.value(it->key) < m_newest) {
            ask(it.key(), *it, wire::nickQuestion(), m_newest);
            it->nextAskMs = now + m_settings.askEveryMs;
        }
    }
    // The store is written a change a second.
    if (now - m_writtenMs >= 1000) {
        // Set whether or not a write follows. Trimming here also lets old lines go while nobody
        // speaks or arrives.
        m_writtenMs = now;
        trim(QDateTime::currentMSecsSinceEpoch());
        write();
    }
}

void RoomHistory::trim(qint64 nowMs)
{
    const qint64 notBefore = limits(nowMs).notBeforeMs;
    while (!m_lines.empty() && m_lines.front().saidMs < notBefore)
        m_lines.pop_front();
}

bool RoomHistory::hasUnwritten() const
{
    // Before the load ends, m_unwritten holds lines still numbered 0, which must not reach the
    // store.
    return m_store && m_loaded && (!m_unwritten.isEmpty() || !m_givenUnwritten.isEmpty());
}

void RoomHistory::write()
{
    // One retried write at a time; what is said meanwhile gathers for the next, so a failed batch
    // can go back in front of it.
    if (m_writing || !hasUnwritten())
        return;
    m_writing = true;
    send(true);
}

void RoomHistory::finish()
{
    // Does not wait for a write under way, and its own result is ignored: after this the store may
    // be replaced or the server gone.
    if (hasUnwritten())
        send(false);
}

void RoomHistory::send(bool retried)
{
    HistoryStore *store = m_store;
    const QList<HistoryStore::Said> said = std::exchange(m_unwritten, {});
    const QHash<QByteArray, qint64> given = std::exchange(m_givenUnwritten, {});
    const HistoryStore::Limits now = limits(QDateTime::currentMSecsSinceEpoch());
    askStore<bool>(
        m_thread, [store, said, given, now] { return store->write(said, given, now); },
        [this, store, said, given, retried](bool written) {
            // After a change of store, m_writing belongs to the new one and the old lines must not
            // be mixed into its list.
            if (!retried || store != m_store)
                return;
            m_writing = false;
            if (written)
                return;
            // Tried again with the next change.
            m_unwritten = said + m_unwritten;
            // A mark set during the failed write is newer and stays: if 43 failed and the key has
            // since reached 44, 44 is kept. The lines go back in front, so their numbers still
            // ascend.
            for (auto it = given.cbegin(); it != given.cend(); ++it)
                if (!m_givenUnwritten.contains(it.key()))
                    m_givenUnwritten.insert(it.key(), it.value());
        });
}

} // namespace server
