/*
 * Turns the servers' messages into bytes and back, and decides which of those arriving are to be
 * believed. On the way out a message goes through encode, is placed in an Envelope and is sealed
 * for one subject. On the way in, Inbound::read opens the envelope, skips this server's own, has
 * Freshness judge the number and time, and only then decodes the message and compares its sender
 * with the envelope's. Freshness remembers what each server has sent, so judging changes state and
 * a message must be judged once. The encoders and decoders keep no state, but each pair must agree
 * on field order and stream version.
 */
#include "server/cluster/clusterwire.h"

#include "server/cluster/chatkey.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>

namespace server::cluster {
namespace {

// A kind and a version first, so that a message of another kind, or from a
// later release that reads differently, is refused rather than misread.
constexpr quint32 presenceMagic = 0x56585031; // "VXP1"
constexpr quint32 lineMagic = 0x56584c31;     // "VXL1"
constexpr quint32 receiptMagic = 0x56585231;  // "VXR1"
constexpr quint32 envelopeMagic = 0x56584531; // "VXE1"
constexpr int largestList = 1 << 20;
constexpr qsizetype keyBytes = 32; // SHA-256

// Every message and envelope in one stream format, the one the servers of
// every release since the first read.
template <class Write>
QByteArray encoded(Write write)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The decoders set this same version; changing it on one side alone could make the same bytes
    // read differently.
    out.setVersion(QDataStream::Qt_6_0);
    write(out);
    return bytes;
}

} // namespace

QByteArray encode(const Presence &presence)
{
    return encoded([&](QDataStream &out) {
        out << presenceMagic << presence.server << presence.ask << qint32(presence.users.size());
        for (const User &user : presence.users)
            out << user.nick << user.address << user.since;
        // The keys follow the list, and only when a user has one: a chat
        // with no TLS user reads as it did for the servers of the release
        // before.
        if (std::any_of(presence.users.cbegin(), presence.users.cend(), [](const User &u) { return !u.key.isEmpty(); }))
            for (const User &user : presence.users)
                out << user.key;
    });
}

QByteArray encode(const Line &line)
{
    return encoded([&](QDataStream &out) {
        out << lineMagic << line.server << line.nick << line.message;
        // Public lines stay as they were, so servers of the release before
        // still read them.
        if (line.id != 0)
            out << line.id;
    });
}

// An unasked line (id 0) always writes told, even when empty, because nick follows it and the
// decoder reads by position. An answer writes told only when there is a reason to give.
QByteArray encode(const Receipt &receipt)
{
    return encoded([&](QDataStream &out) {
        out << receiptMagic << receipt.server << receipt.id << receipt.delivered;
        if (receipt.id == 0)
            out << receipt.told << receipt.nick;
        else if (!receipt.told.isEmpty())
            out << receipt.told;
    });
}

std::optional<Receipt> decodeReceipt(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    Receipt receipt;
    in >> magic >> receipt.server >> receipt.id >> receipt.delivered;
    // The optional tail is recognised by bytes being left over. For id 0 with no tail, told is
    // skipped and reading nick then runs past the end, which sets the status that refuses the
    // message below.
    if (in.status() == QDataStream::Ok && !in.atEnd())
        in >> receipt.told;
    if (receipt.id == 0 && in.status() == QDataStream::Ok)
        in >> receipt.nick;
    if (in.status() != QDataStream::Ok || magic != receiptMagic || !in.atEnd() || receipt.server.isEmpty()
        || (receipt.id == 0 && (receipt.nick.isEmpty() || receipt.told.isEmpty())))
        return std::nullopt;
    return receipt;
}

std::optional<Presence> decodePresence(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    qint32 count = 0;
    Presence presence;
    in >> magic >> presence.server >> presence.ask >> count;
    // The count comes from the sender, so it is bounded before the loop, at 1,048,576. Nothing is
    // reserved for it: a large count over few bytes stops at the first user that cannot be read.
    if (in.status() != QDataStream::Ok || magic != presenceMagic || count < 0 || count > largestList)
        return std::nullopt;
    for (qint32 i = 0; i < count; ++i) {
        User user;
        in >> user.nick >> user.address >> user.since;
        if (in.status() != QDataStream::Ok)
            return std::nullopt;
        presence.users.append(std::move(user));
    }
    // Bytes left after the list mean one key for each user, empty ones included. With three users
    // of whom only the second has a key, three keys follow: empty, 32 bytes, empty. With nothing
    // left, all keys stay empty.
    if (!in.atEnd()) {
        for (User &user : presence.users) {
            in >> user.key;
            if (in.status() != QDataStream::Ok || (!user.key.isEmpty() && user.key.size() != keyBytes))
                return std::nullopt;
        }
    }
    if (!in.atEnd() || presence.server.isEmpty())
        return std::nullopt;
    return presence;
}

std::optional<Line> decodeLine(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    Line line;
    in >> magic >> line.server >> line.nick >> line.message;
    if (in.status() == QDataStream::Ok && !in.atEnd()) {
        in >> line.id;
        // encode leaves out a zero id, so one written explicitly is not a form it produces; a
        // truncated id also reads as 0 and is refused here.
        if (line.id == 0)
            return std::nullopt;
    }
    if (in.status() != QDataStream::Ok || magic != lineMagic || !in.atEnd() || line.server.isEmpty()
        || line.nick.isEmpty())
        return std::nullopt;
    return line;
}

QByteArray seal(const ChatKey &key, const QByteArray &subject, const Envelope &envelope)
{
    return key.seal(subject, encoded([&](QDataStream &out) {
        out << envelopeMagic << envelope.server << envelope.number << envelope.sentMs << envelope.message;
    }));
}

std::optional<Envelope> open(const ChatKey &key, const QByteArray &subject, const QByteArray &bytes)
{
    const std::optional<QByteArray> plain = key.open(subject, bytes);
    if (!plain)
        return std::nullopt;
    QDataStream in(*plain);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    Envelope envelope;
    in >> magic >> envelope.server >> envelope.number >> envelope.sentMs >> envelope.message;
    // Number 0 is refused because Freshness uses a highest of 0 to mean that nothing has been seen
    // from a server yet.
    if (in.status() != QDataStream::Ok || magic != envelopeMagic || !in.atEnd() || envelope.server.isEmpty()
        || envelope.number == 0)
        return std::nullopt;
    return envelope;
}

Freshness::Freshness(qint64 startMs)
    : m_startMs(startMs)
{
}

Freshness::Verdict Freshness::judge(const QByteArray &server, quint64 number, qint64 sentMs, qint64 nowMs)
{
    // A server silent for longer than a message may be old has nothing of
    // its own left to repeat that would pass for new.
    if (nowMs - m_swept > maxAgeMs) {
        m_swept = nowMs;
        // An entry may go only when none of its messages could still pass the time check. One
        // stamped 30 s ahead of this clock stays acceptable for 60 s after it arrives, hence twice
        // maxAgeMs; a shorter time would let it be believed again.
        m_servers.removeIf([nowMs](const auto &it) { return nowMs - it.value().lastMs > 2 * maxAgeMs; });
    }
    // Checked before the entry is looked up, so stale messages neither create an entry nor keep
    // one alive. The start time is given one second of slack.
    if (sentMs < nowMs - maxAgeMs || sentMs > nowMs + maxAgeMs || sentMs < m_startMs - 1000)
        return Verdict::Stale;
    Seen &seen = m_servers[server];
    seen.lastMs = nowMs;
    if (number > seen.highest) {
        const quint64 shift = number - seen.highest;
        const quint64 last = seen.highest ? 1ULL : 0; // the old highest, one bit below the new
        // Bit n of below stands for the number highest - 1 - n. Say 5 came first and then 7: the
        // shift is 2 and below becomes binary 10, marking 5. If 6 comes late, it is 1 back, its
        // bit 0 is clear, and it is fresh; a second 5 is 2 back, finds bit 1 set, and is repeated.
        // A shift of 64 has its own case because shifting a 64-bit value by 64 is undefined; only
        // the old highest then remains in the window.
        seen.below = shift > 64 ? 0 : shift == 64 ? last << 63 : (seen.below << shift) | (last << (shift - 1));
        seen.highest = number;
        return Verdict::Fresh;
    }
    const quint64 back = seen.highest - number;
    // A number more than 64 back has left the window, so whether it came can no longer be told; it
    // counts as repeated.
    if (back == 0 || back > 64)
        return Verdict::Repeated;
    const quint64 bit = 1ULL << (back - 1);
    if (seen.below & bit)
        return Verdict::Repeated;
    seen.below |= bit;
    return Verdict::Fresh;
}

// The key is kept by reference and must outlive this object. The subject functions are qualified
// because the accessors of the same names would hide them here.
Inbound::Inbound(const ChatKey &key, const QByteArray &chat, const QByteArray &serverId, qint64 startMs)
    : m_key(key)
    , m_serverId(serverId)
    , m_presence(cluster::presenceSubject(chat))
    , m_line(cluster::lineSubject(chat))
    , m_own(cluster::serverSubject(chat, serverId))
    , m_freshness(startMs)
{
}

Inbound::Message Inbound::read(const QByteArray &subject, const QByteArray &bytes, qint64 nowMs)
{
    // Bytes that open but do not hold a whole envelope also give nothing, and are dropped under
    // the same words.
    const std::optional<Envelope> envelope = open(m_key, subject, bytes);
    if (!envelope)
        return Dropped{"not sealed with the chat key",
                       QStringLiteral("someone without the chat key, or a server given another one, publishes on the "
                                      "chat's subjects")};
    if (envelope->server == m_serverId)
        return std::monostate{};
    // A fresh verdict records the number at once, so a message that then fails to decode has still
    // used it up.
    switch (m_freshness.judge(envelope->server, envelope->number, envelope->sentMs, nowMs)) {
    case Freshness::Verdict::Fresh:
        break;
    case Freshness::Verdict::Repeated:
        return Dropped{"seen before", QStringLiteral("someone sends the chat's messages again")};
    case Freshness::Verdict::Stale:
        return Dropped{"too old or from before this server joined",
                       QStringLiteral("someone sends old messages of the chat again, or the servers' clocks differ by "
                                      "more than %1 s (keep them in time, as systemd-timesyncd does)")
                           .arg(Freshness::maxAgeMs / 1000)};
    }
    const QByteArray &message = envelope->message;
    if (subject == m_presence) {
        if (std::optional<Presence> presence = decodePresence(message); presence && presence->server == envelope->server)
            return std::move(*presence);
    } else if (subject == m_line || subject == m_own) {
        if (std::optional<Line> line = decodeLine(message); line && line->server == envelope->server)
            return std::move(*line);
        // Lines and receipts share the server's own subject, and their magic numbers tell them
        // apart. A receipt on the public line subject is ignored.
        if (std::optional<Receipt> receipt = decodeReceipt(message);
            receipt && subject == m_own && receipt->server == envelope->server)
            return std::move(*receipt);
    }
    // Sealed by a server of the chat, yet not what it says or where.
    return std::monostate{};
}

QByteArray presenceSubject(const QByteArray &chat)
{
    return chat + ".users";
}

QByteArray lineSubject(const QByteArray &chat)
{
    return chat + ".lines";
}

QByteArray serverSubject(const QByteArray &chat, const QByteArray &server)
{
    return chat + ".to." + server;
}

bool isChatName(const QByteArray &chat)
{
    // all_of is true for an empty range, so the empty name needs its own check. Dots, spaces, "*"
    // and ">" are kept out because they have a meaning of their own in NATS subjects.
    if (chat.isEmpty() || chat.size() > 64)
        return false;
    return std::all_of(chat.cbegin(), chat.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Each server calls this with its own user as holder, so swapping the sides must give the opposite
// answer. Take users since 1000 and 5000: on different machines without a shared key, the first is
// kept and the second is not; from one address it is the reverse. Equal times skip the one-user
// rule and need differing server ids, or both sides would give the nick up.
bool keepsNick(const User &holder, const QByteArray &holderServer, const User &other, const QByteArray &otherServer)
{
    if (holder.since != other.since) {
        const bool holderEarlier = holder.since < other.since;
        // Two empty keys must not count as equal, or any two plain connections would pass for one
        // user.
        const bool oneUser = holder.address == other.address || (!holder.key.isEmpty() && holder.key == other.key);
        return oneUser ? !holderEarlier : holderEarlier;
    }
    return holderServer < otherServer;
}

} // namespace server::cluster
