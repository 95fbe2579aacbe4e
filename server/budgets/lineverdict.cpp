/*
 * Decides for each line of chat whether it goes out and what its sender hears when it does not. A
 * local line is held first to its connection's and its group's budgets, then to the share of the
 * room or of its addressee; a line from another server meets only that last step. Losses are
 * counted in the connection's Sender, so that notices stay rare yet add up. Shares run on the
 * caller's nanosecond clock, while connection budgets and notices run on elapsed timers in
 * milliseconds.
 */
#include "server/budgets/lineverdict.h"

namespace server {
namespace {

// A run of losses is told at its first line, and what follows it at most
// every tellEveryMs, or with the sender's next line that passes.
QString lostCount(int count)
{
    return QStringLiteral("Чат перегружен: не доставлено ваших сообщений: %1").arg(count);
}

} // namespace

// Reports losses that no later line came along to report. Reading the count also clears it and
// restarts the interval, so a caller must deliver what it gets: a second call returns empty.
QString LineBudgets::overdueNotice(Sender &sender)
{
    if (sender.untold == 0 || (sender.told.isValid() && sender.told.elapsed() < tellEveryMs))
        return {};
    const QString notice = lostCount(sender.untold);
    sender.untold = 0;
    sender.told.start();
    return notice;
}

LineBudgets::LineBudgets(const Settings &settings)
    : m_settings(settings)
    , m_room(settings.room)
{
}

LineBudgets::Verdict LineBudgets::judge(Sender &sender, const QHostAddress &address, const QByteArray &key,
                                        const Line &line, qint64 now)
{
    Group *group = nullptr;
    if (!key.isEmpty()) {
        auto it = m_keys.find(key);
        // A new group starts with full budgets, which is what lets forgetIdleKeys() drop a full
        // one without changing any verdict.
        if (it == m_keys.end())
            it = m_keys
                     .emplace(key, Group{Budget(m_settings.keyPostBurst, m_settings.keyPostsPerSecond),
                                         Budget(m_settings.keyByteBurst, m_settings.keyBytesPerSecond)})
                     .first;
        group = &it->second;
    } else {
        auto it = m_addresses.find(address);
        if (it == m_addresses.end())
            it = m_addresses.insert(address, Group{Budget(m_settings.addressPostBurst, m_settings.addressPostsPerSecond),
                                                   Budget(m_settings.addressByteBurst, m_settings.addressBytesPerSecond)});
        group = &*it;
    }
    Budget *groupLines = &group->lines;
    Budget *groupBytes = &group->bytes;
    Verdict verdict;
    const double size = double(line.bytes);
    // All four are asked before any is charged, so a line refused here costs nothing and the
    // budgets go on refilling. It never reaches the room either, and so does not raise the
    // sender's rate there.
    if (!sender.lines.allows(1) || !sender.bytes.allows(size) || !groupLines->allows(1) || !groupBytes->allows(size)) {
        // Once per flood, so nothing the user typed vanishes unsaid.
        if (!std::exchange(sender.toldOfFlood, true)) {
            verdict.logged = Verdict::Logged::Flood;
            verdict.tell = QStringLiteral("Слишком много сообщений: лишние не доставлены, пишите не чаще %1 раз в секунду")
                               .arg(m_settings.postsPerSecond);
        }
        return verdict;
    }
    // A flood ends when the connection's budget has filled up again.
    if (sender.lines.isFull())
        sender.toldOfFlood = false;
    // Charged before the room is asked: a line the room or the addressee then drops has still used
    // up the connection's and the group's budgets.
    sender.lines.charge(1);
    sender.bytes.charge(size);
    groupLines->charge(1);
    groupBytes->charge(size);
    if (line.kind == Kind::Other) {
        verdict.passes = true;
        return verdict;
    }
    const RoomBudget::Verdict shared = share(line, now);
    verdict.passes = RoomBudget::passes(shared);
    if (!verdict.passes) {
        // Counted before tellOfLoss(), which takes a count of 1 to mean the first loss since the
        // last notice.
        ++sender.untold;
        tellOfLoss(sender, shared, line, &verdict);
    } else if (sender.untold > 0) {
        // Its lines pass again: what was lost before is told now.
        verdict.tell = lostCount(sender.untold);
        sender.untold = 0;
        sender.told.start();
    }
    return verdict;
}

// Nothing is charged to a connection or group here, and the verdict's logged stays Nothing. Only
// the public notice is spaced out; a dropped private line is told each time.
LineBudgets::Verdict LineBudgets::judgeRemote(const Line &line, qint64 now)
{
    Verdict verdict;
    if (line.kind == Kind::Public) {
        verdict.passes = RoomBudget::passes(m_room.admitFromElsewhere(line.sender, line.bytes, now, line.since));
        // The order matters: remoteIsDue() records a notice as given, so it may be asked only once
        // the line is known to be dropped.
        if (!verdict.passes && remoteIsDue(line.sender, now))
            verdict.tell = QStringLiteral("Чат перегружен: не все ваши последние сообщения дошли до пользователей "
                                          "других серверов чата, напишите чуть позже");
        return verdict;
    }
    const RoomBudget::Verdict shared = share(line, now);
    verdict.passes = RoomBudget::passes(shared);
    if (!verdict.passes)
        verdict.tell = shared == RoomBudget::Verdict::OverShare
                           ? QStringLiteral("Сообщения для «%1» идут потоком: вы пишете чаще других, лишние не доставлены")
                                 .arg(line.addresseeNick)
                           : QStringLiteral("Сообщения для «%1» идут потоком: ваше не доставлено, напишите чуть позже")
                                 .arg(line.addresseeNick);
    return verdict;
}

// Answering true also starts the sender's next interval of 3 s.
bool LineBudgets::remoteIsDue(const SenderId &sender, qint64 now)
{
    constexpr qint64 everyNs = tellEveryMs * 1'000'000;
    // At most about every 30 s, entries 3 s old or older are swept out. They would no longer hold
    // back a notice, so losing them changes no answer and keeps the table from growing with every
    // sender ever told.
    if (now - m_remoteSwept > 10 * everyNs) {
        m_remoteSwept = now;
        m_remoteTold.removeIf([now](const auto &it) { return now - it.value() >= everyNs; });
    }
    const auto told = m_remoteTold.constFind(sender);
    if (told != m_remoteTold.cend() && now - *told < everyNs)
        return false;
    m_remoteTold.insert(sender, now);
    return true;
}

RoomBudget::Verdict LineBudgets::share(const Line &line, qint64 now)
{
    if (line.kind == Kind::Public)
        return m_room.admit(line.sender, line.bytes, now, line.since);
    auto it = m_addressees.find(line.addressee);
    // An addressee's budget is made at the first private line to them and lasts until
    // forgetAddressee().
    if (it == m_addressees.end())
        it = m_addressees.emplace(line.addressee, RoomBudget(m_settings.addressee)).first;
    return it->second.admit(line.sender, line.bytes, now, line.since);
}

void LineBudgets::tellOfLoss(Sender &sender, RoomBudget::Verdict dropped, const Line &line, Verdict *verdict)
{
    // Set ahead of the early return, so a drop is marked for the log even when its sender is told
    // nothing.
    verdict->logged = line.kind == Kind::Public ? Verdict::Logged::RoomFull : Verdict::Logged::AddresseeFull;
    // The first loss after a quiet while says why; the rest are counted.
    const bool firstOfRun = sender.untold == 1 && (!sender.told.isValid() || sender.told.elapsed() >= 2 * tellEveryMs);
    // With a notice at 0 s, losses at 1 s and 2 s stay silent, and one at 3.5 s tells of 3. A
    // single loss at 7 s is 3.5 s after that notice, short of the 6 s that start a new run, so it
    // is told as a count of 1 without the reason.
    if (!firstOfRun && sender.told.isValid() && sender.told.elapsed() < tellEveryMs)
        return;
    if (!firstOfRun) {
        verdict->tell = lostCount(sender.untold);
    } else if (line.kind == Kind::Public) {
        verdict->tell = dropped == RoomBudget::Verdict::OverShare
                            ? QStringLiteral("Чат перегружен: вы пишете чаще других, лишние сообщения не доставлены")
                            : QStringLiteral("Чат перегружен: ваше сообщение не доставлено, напишите чуть позже");
    } else {
        verdict->tell = dropped == RoomBudget::Verdict::OverShare
                            ? QStringLiteral("Сообщения для «%1» идут потоком: вы пишете чаще других, лишние не доставлены")
                                  .arg(line.addresseeNick)
                            : QStringLiteral("Сообщения для «%1» идут потоком: ваше не доставлено, напишите чуть позже")
                                  .arg(line.addresseeNick);
    }
    sender.untold = 0;
    sender.told.start();
}

void LineBudgets::forgetSender(const SenderId &sender)
{
    // An addressee's budget forgets its idle senders itself, and goes with
    // its addressee: walking them all at every leave would cost a crowd's
    // churn more than it saves.
    m_room.forget(sender);
}

// Both budgets must be full: dropping a partly spent group would hand its connections a fresh
// burst with their next line.
void LineBudgets::forgetIdleKeys()
{
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        if (it->second.lines.isFull() && it->second.bytes.isFull())
            it = m_keys.erase(it);
        else
            ++it;
    }
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (it->lines.isFull() && it->bytes.isFull())
            it = m_addresses.erase(it);
        else
            ++it;
    }
}

} // namespace server
