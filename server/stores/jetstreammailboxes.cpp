#include "server/stores/jetstreammailboxes.h"

#include "server/log/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QJsonObject>

#include <nats/nats.h>

#include <cstring>

namespace server {


namespace {

QByteArray valueOf(const Mailboxes::Box &box, const Mailboxes::Line &line)
{
    QJsonObject object;
    // An id of the line's own, sealed with it: copies of it are told apart
    // from lines by it, whatever sequence the stream gave them.
    QByteArray id(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(id.data()),
                                         reinterpret_cast<quint32 *>(id.data() + id.size()));
    object[QStringLiteral("id")] = QString::fromLatin1(id.toBase64());
    object[QStringLiteral("owner")] = box.owner;
    object[QStringLiteral("nick")] = QString::fromLatin1(box.ownerNick.toBase64());
    object[QStringLiteral("key")] = QString::fromLatin1(box.ownerKey.toBase64());
    object[QStringLiteral("sender")] = QString::fromLatin1(line.sender.toBase64());
    object[QStringLiteral("line")] = QString::fromLatin1(line.line.toBase64());
    object[QStringLiteral("kept")] = line.keptMs;
    // Whose share it takes, read back when the stream's senders are counted.
    object[QStringLiteral("from")] = QString::fromLatin1(line.from.toBase64());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The message's place in the stream, from the message itself or else from its header. Streams
// count from 1, so 0 is free to mean that neither had it.
quint64 sequenceOf(natsMsg *message)
{
    if (const uint64_t sequence = natsMsg_GetSequence(message))
        return sequence;
    const char *value = nullptr;
    if (natsMsgHeader_Get(message, "Nats-Sequence", &value) == NATS_OK && value)
        return QByteArray(value).toULongLong();
    return 0;
}

} // namespace

JetStreamMailboxes::JetStreamMailboxes(const NatsTransport::Settings &link, qint64 mostTotalBytes,
                                       std::shared_ptr<JetStreamLink> shared)
    : m_chat(link.chat)
    , m_chatKey(*link.chatKey)
    , m_stream("vortenix_mail_" + link.chat)
    , m_link(shared ? std::move(shared) : std::make_shared<JetStreamLink>(link))
    , m_mostTotalBytes(mostTotalBytes)
{
}

JetStreamMailboxes::~JetStreamMailboxes() = default;

// The subject carries the name the chat key gives the owner, not the nick itself. Lines are sealed
// for this same subject, so keeping and reading must both build it here.
QByteArray JetStreamMailboxes::subjectOf(const QString &owner) const
{
    return m_chat + ".mail." + m_chatKey.names(owner.toUtf8()).constFirst();
}

jsCtx *JetStreamMailboxes::context(QString *problem)
{
    const auto unreachable = [&](const QString &why) -> jsCtx * {
        if (problem)
            *problem = why;
        return nullptr;
    };
    QString why;
    jsCtx *js = m_link->context(&why);
    if (!js)
        return unreachable(why);
    if (m_streamMade)
        return js;
    jsStreamInfo *info = nullptr;
    jsErrCode error = jsErrCode(0);
    natsStatus status = js_GetStreamInfo(&info, js, m_stream.constData(), nullptr, &error);
    if (status == NATS_NOT_FOUND) {
        const QByteArray subjects = m_chat + ".mail.*";
        const char *list[] = {subjects.constData()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = m_stream.constData();
        config.Subjects = list;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        // Read by subject without a consumer, on whichever server holds it.
        config.AllowDirect = true;
        config.MaxBytes = m_mostTotalBytes;
        config.Discard = js_DiscardNew;
        status = js_AddStream(&info, js, &config, nullptr, &error);
    } else if (status == NATS_OK && info->Config && info->Config->MaxBytes != m_mostTotalBytes) {
        // The administrator's limit, as set on this server now; the servers
        // of one chat are given the same.
        jsStreamConfig config = *info->Config;
        config.MaxBytes = m_mostTotalBytes;
        config.Discard = js_DiscardNew;
        jsStreamInfo *updated = nullptr;
        status = js_UpdateStream(&updated, js, &config, nullptr, &error);
        if (updated)
            jsStreamInfo_Destroy(updated);
    }
    if (info)
        jsStreamInfo_Destroy(info);
    if (status != NATS_OK)
        return unreachable(m_link->lastError(status));
    m_streamMade = true;
    return js;
}

bool JetStreamMailboxes::prepare(QString *problem)
{
    return context(problem) != nullptr;
}

// Each request asks for the first message at or after `next` on the subject. With lines at 3, 7
// and 8 it asks from 1, 4, 8 and 9, and the last answer, "not found", ends it. A negative
// `keptBeforeMs` sets no limit; with 1000, a line kept at 999 is listed and one kept at 1000 stops
// the search. A failure midway gives nullopt, not the part read so far, so callers never take a
// part for the whole.
std::optional<QList<JetStreamMailboxes::Entry>> JetStreamMailboxes::read(const QByteArray &subject, quint64 from,
                                                                        qint64 keptBeforeMs)
{
    jsCtx *js = context();
    if (!js)
        return std::nullopt;
    QList<Entry> entries;
    for (quint64 next = from;;) {
        jsDirectGetMsgOptions asked;
        jsDirectGetMsgOptions_Init(&asked);
        asked.Sequence = next;
        asked.NextBySubject = subject.constData();
        natsMsg *message = nullptr;
        const natsStatus status = js_DirectGetMsg(&message, js, m_stream.constData(), nullptr, &asked);
        if (status == NATS_NOT_FOUND)
            return entries;
        if (status != NATS_OK)
            return std::nullopt;
        const quint64 sequence = sequenceOf(message);
        // The message's own subject, since `subject` may be a wildcard and the line is sealed for
        // the exact one. Subject and data are copied because they go with the message when it is
        // destroyed.
        const QByteArray on(natsMsg_GetSubject(message));
        const QByteArray sealed(natsMsg_GetData(message), natsMsg_GetDataLength(message));
        natsMsg_Destroy(message);
        // Going on from 0 would set `next` to 1 and read the stream from its start again, without
        // end.
        if (sequence == 0)
            return std::nullopt;
        // Moved on before the line is opened, so one that does not open is passed over and not
        // asked for again.
        next = sequence + 1;
        const std::optional<Entry> found = opened(on, sealed, sequence);
        if (!found)
            continue;
        const Entry &entry = *found;
        // Lines come in the order they were kept: the first young enough
        // ends the search for old ones.
        if (keptBeforeMs >= 0 && entry.line.keptMs >= keptBeforeMs)
            return entries;
        entries.append(entry);
    }
}

std::optional<JetStreamMailboxes::Entry> JetStreamMailboxes::opened(const QByteArray &subject, const QByteArray &sealed,
                                                                     quint64 sequence, QSet<QByteArray> *given)
{
    // Sealed for its own subject: anything else was put there by someone
    // without the chat key, and says nothing.
    const std::optional<QByteArray> plain = m_chatKey.open(subject, sealed);
    const QJsonObject object = plain ? QJsonDocument::fromJson(*plain).object() : QJsonObject();
    if (object.contains(QStringLiteral("given"))) {
        if (given)
            for (const QJsonValue id : object[QStringLiteral("given")].toArray())
                given->insert(QByteArray::fromBase64(id.toString().toLatin1()));
        return std::nullopt;
    }
    if (!object.contains(QStringLiteral("line"))) {
        m_warned.say(QStringLiteral("a line in the chat's mailboxes on NATS is not sealed with the chat key: someone "
                                    "without the key writes into the stream; it is not believed"));
        return std::nullopt;
    }
    Entry entry;
    entry.box.owner = object[QStringLiteral("owner")].toString();
    entry.box.ownerNick = QByteArray::fromBase64(object[QStringLiteral("nick")].toString().toLatin1());
    entry.box.ownerKey = QByteArray::fromBase64(object[QStringLiteral("key")].toString().toLatin1());
    entry.box.lines = 1;
    entry.line.id = qint64(sequence);
    entry.line.sender = QByteArray::fromBase64(object[QStringLiteral("sender")].toString().toLatin1());
    entry.line.line = QByteArray::fromBase64(object[QStringLiteral("line")].toString().toLatin1());
    entry.line.keptMs = qint64(object[QStringLiteral("kept")].toDouble());
    entry.line.from = QByteArray::fromBase64(object[QStringLiteral("from")].toString().toLatin1());
    entry.box.oldestMs = entry.line.keptMs;
    entry.id = QByteArray::fromBase64(object[QStringLiteral("id")].toString().toLatin1());
    return entry;
}

std::optional<QList<JetStreamMailboxes::Entry>> JetStreamMailboxes::readOwner(const QByteArray &subject, quint64 from,
                                                                             int most, QSet<QByteArray> *given)
{
    jsCtx *js = context();
    if (!js)
        return std::nullopt;
    // Where the box ends now: nothing after `from`, and no consumer is made.
    natsMsg *last = nullptr;
    const natsStatus status = js_GetLastMsg(&last, js, m_stream.constData(), subject.constData(), nullptr, nullptr);
    if (status == NATS_NOT_FOUND)
        return QList<Entry>();
    if (status != NATS_OK)
        return std::nullopt;
    const quint64 end = sequenceOf(last);
    natsMsg_Destroy(last);
    QList<Entry> entries;
    if (!consume(subject, from, end, most, given, [&](Entry &&entry) { entries.append(std::move(entry)); }))
        return std::nullopt;
    return entries;
}

bool JetStreamMailboxes::consume(const QByteArray &subject, quint64 from, quint64 end, int most, QSet<QByteArray> *given,
                                 const std::function<void(Entry &&)> &each)
{
    jsCtx *js = context();
    if (!js)
        return false;
    if (end < from)
        return true;
    int taken = 0;
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = m_stream.constData();
    options.Ordered = true;
    options.Config.DeliverPolicy = js_DeliverByStartSequence;
    options.Config.OptStartSeq = from;
    natsSubscription *subscription = nullptr;
    if (js_SubscribeSync(&subscription, js, subject.constData(), nullptr, &options, nullptr) != NATS_OK)
        return false;
    bool complete = false;
    while (most < 0 || taken < most) {
        natsMsg *message = nullptr;
        if (natsSubscription_NextMsg(&message, subscription, 2000) != NATS_OK)
            break;
        jsMsgMetaData *meta = nullptr;
        quint64 sequence = 0;
        quint64 pending = 0;
        if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
            sequence = meta->Sequence.Stream;
            pending = meta->NumPending;
            jsMsgMetaData_Destroy(meta);
        }
        // Its own subject, which a wildcard does not say.
        const QByteArray on(natsMsg_GetSubject(message));
        const QByteArray sealed(natsMsg_GetData(message), natsMsg_GetDataLength(message));
        natsMsg_Destroy(message);
        if (std::optional<Entry> entry = opened(on, sealed, sequence, given)) {
            each(std::move(*entry));
            ++taken;
        }
        if (pending == 0 || sequence >= end) {
            complete = true;
            break;
        }
    }
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
    // Cut off before the end it had seen, and not by `most`: JetStream
    // stopped answering.
    return complete || (most >= 0 && taken >= most);
}

Mailboxes::Kept JetStreamMailboxes::keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey,
                                         const Line &line, const Limits &limits)
{
    const int mostLines = limits.mostLines;
    jsCtx *js = context();
    if (!js)
        return Kept::Unavailable;
    const QByteArray subject = subjectOf(owner);
    // Counted by the stream, in one answer, whoever's key the lines are for:
    // reading them all would cost a request a line.
    jsOptions asked;
    jsOptions_Init(&asked);
    asked.Stream.Info.SubjectsFilter = subject.constData();
    jsStreamInfo *info = nullptr;
    if (js_GetStreamInfo(&info, js, m_stream.constData(), &asked, nullptr) != NATS_OK)
        return Kept::Unavailable;
    quint64 waitingNow = 0;
    if (info->State.Subjects)
        for (int i = 0; i < info->State.Subjects->Count; ++i)
            waitingNow += info->State.Subjects->List[i].Msgs;
    const quint64 streamBytes = info->State.Bytes;
    jsStreamInfo_Destroy(info);
    if (waitingNow >= quint64(std::max(0, mostLines)))
        return Kept::Full;
    // An owner's bytes are its lines' own: the stream counts messages a
    // subject, not bytes, so they are read, a box of at most a few hundred.
    if (limits.mostOwnerBytes >= 0 && waitingNow > 0) {
        const std::optional<QList<Entry>> box = readOwner(subject, 1, -1);
        if (!box)
            return Kept::Unavailable;
        qint64 held = 0;
        for (const Entry &entry : *box)
            if (entry.box.owner == owner && entry.box.ownerKey == ownerKey)
                held += entry.line.line.size();
        if (held + line.line.size() > limits.mostOwnerBytes)
            return Kept::OwnerFull;
    }
    if (limits.mostSenderBytes >= 0) {
        // A sender's lines lie on every owner's subject, and the stream
        // counts no bytes by sender: they are counted from the lines
        // themselves, on the whole stream, at most once a minute, and
        // between two counts what this server kept is added. Other servers
        // of the chat may each keep up to half a share before this one
        // counts again.
        const qint64 size = line.line.size();
        qint64 held = m_senderBytes.value(line.from);
        const bool stale = !m_sendersCounted.isValid() || m_sendersCounted.elapsed() >= sendersCountedForMs;
        if (held + size > limits.mostSenderBytes / 2 && stale) {
            if (!countSenders())
                return Kept::Unavailable;
            held = m_senderBytes.value(line.from);
        }
        if (held + size > limits.mostSenderBytes)
            return Kept::SenderFull;
    }
    const QByteArray sealed = m_chatKey.seal(subject, valueOf({owner, ownerNick, ownerKey, 1, 0}, line));
    // Told as such, rather than as a store that does not answer: JetStream
    // would refuse it too.
    if (m_mostTotalBytes >= 0 && streamBytes + quint64(sealed.size()) > quint64(m_mostTotalBytes))
        return Kept::StoreFull;
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.ExpectStream = m_stream.constData();
    jsPubAck *ack = nullptr;
    const natsStatus status = js_Publish(&ack, js, subject.constData(), sealed.constData(), int(sealed.size()), &options, nullptr);
    if (ack)
        jsPubAck_Destroy(ack);
    if (status != NATS_OK)
        return Kept::Unavailable;
    m_senderBytes[line.from] += line.line.size();
    return Kept::Kept;
}

bool JetStreamMailboxes::countSenders()
{
    jsCtx *js = context();
    if (!js)
        return false;
    jsStreamInfo *info = nullptr;
    if (js_GetStreamInfo(&info, js, m_stream.constData(), nullptr, nullptr) != NATS_OK)
        return false;
    const quint64 first = info->State.FirstSeq;
    const quint64 last = info->State.LastSeq;
    const quint64 messages = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    QHash<QByteArray, qint64> counted;
    if (messages > 0) {
        // Tallied as they come: the stream may hold hundreds of megabytes.
        if (!consume(m_chat + ".mail.*", qMax<quint64>(first, 1), last, -1, nullptr,
                     [&](Entry &&entry) { counted[entry.line.from] += entry.line.line.size(); }))
            return false;
    }
    m_senderBytes = std::move(counted);
    m_sendersCounted.start();
    return true;
}

std::optional<QList<Mailboxes::Line>> JetStreamMailboxes::waiting(const QString &owner, const QByteArray &ownerKey,
                                                                  qint64 afterId, int most)
{
    QList<Line> lines;
    QSet<QByteArray> readNow;
    quint64 from = quint64(afterId) + 1;
    // Lines kept for another key of the nick are passed over, and do not
    // count towards `most`.
    while (most < 0 || lines.size() < most) {
        const int wanted = most < 0 ? -1 : int(most - lines.size());
        QSet<QByteArray> given;
        const std::optional<QList<Entry>> entries = readOwner(subjectOf(owner), from, wanted, &given);
        if (!entries)
            return std::nullopt;
        m_receipts[owner].unite(given);
        QList<qint64> copies;
        for (const Entry &entry : *entries) {
            if (entry.box.owner != owner || entry.box.ownerKey != ownerKey)
                continue;
            // Seen before at a lower sequence, or given already: a copy.
            if (!entry.id.isEmpty()
                && (m_given.contains(entry.id) || readNow.contains(entry.id) || m_receipts[owner].contains(entry.id))) {
                copies.append(entry.line.id);
                continue;
            }
            readNow.insert(entry.id);
            lines.append(entry.line);
            if (!entry.id.isEmpty() && m_read.size() < 100000)
                m_read.insert(entry.line.id, {owner, entry.id});
        }
        if (!copies.isEmpty()) {
            m_warned.say(QStringLiteral("a line kept on NATS was copied into the chat's mailboxes by someone: each line "
                                        "reaches its owner once, and the copies are dropped"));
            remove(copies);
        }
        if (entries->isEmpty() || wanted < 0 || entries->size() < wanted)
            break;
        from = quint64(entries->last().line.id) + 1;
    }
    return lines;
}

bool JetStreamMailboxes::removeUpTo(const QString &owner, const QByteArray &, qint64 lastId)
{
    jsCtx *js = context();
    if (!js)
        return false;
    const QByteArray subject = subjectOf(owner);
    // A receipt of what reached the owner, sealed like a line and left on
    // the subject after the lines go: a copy of one of them, put on the
    // stream by someone later, is known for one on every server. It names
    // the lines given now, then those of the receipt before, a thousand at
    // most.
    QList<qint64> delivered;
    QJsonArray ids;
    for (auto it = m_read.cbegin(); it != m_read.cend(); ++it) {
        if (it.key() <= lastId && it->first == owner) {
            delivered.append(it.key());
            ids.append(QString::fromLatin1(it->second.toBase64()));
        }
    }
    for (const QByteArray &id : m_receipts.take(owner)) {
        if (ids.size() >= 1000)
            break;
        ids.append(QString::fromLatin1(id.toBase64()));
    }
    if (!ids.isEmpty()) {
        QJsonObject receipt;
        receipt[QStringLiteral("given")] = ids;
        const QByteArray sealed = m_chatKey.seal(subject, QJsonDocument(receipt).toJson(QJsonDocument::Compact));
        jsPubOptions published;
        jsPubOptions_Init(&published);
        published.ExpectStream = m_stream.constData();
        jsPubAck *ack = nullptr;
        if (js_Publish(&ack, js, subject.constData(), sealed.constData(), int(sealed.size()), &published, nullptr)
            != NATS_OK) {
            if (ack)
                jsPubAck_Destroy(ack);
            return false;
        }
        if (ack)
            jsPubAck_Destroy(ack);
    }
    // One request for all of them: what else lies below on the subject was
    // kept for a key the nick has left, which is nobody's to read.
    jsOptions options;
    jsOptions_Init(&options);
    options.Stream.Purge.Subject = subject.constData();
    options.Stream.Purge.Sequence = uint64_t(lastId) + 1;
    if (js_PurgeStream(js, m_stream.constData(), &options, nullptr) != NATS_OK)
        return false;
    for (const qint64 sequence : std::as_const(delivered))
        noteGiven(m_read.take(sequence).second);
    return true;
}

void JetStreamMailboxes::noteGiven(const QByteArray &id)
{
    // The last hundred thousand: a few megabytes at most.
    if (m_given.contains(id))
        return;
    m_given.insert(id);
    m_givenOrder.push_back(id);
    if (m_givenOrder.size() > 100000) {
        m_given.remove(m_givenOrder.front());
        m_givenOrder.pop_front();
    }
}

// Tries each id even after one has failed, so false can mean that some are gone. An empty list
// succeeds if JetStream can be reached.
bool JetStreamMailboxes::remove(const QList<qint64> &ids)
{
    jsCtx *js = context();
    if (!js)
        return false;
    bool removed = true;
    for (const qint64 id : ids) {
        jsErrCode error = jsErrCode(0);
        const natsStatus status = js_DeleteMsg(js, m_stream.constData(), uint64_t(id), nullptr, &error);
        // Gone already: another server delivered it, or it expired.
        removed = removed && (status == NATS_OK || status == NATS_NOT_FOUND || error == JSSequenceNotFoundErr);
    }
    return removed;
}

// Empties the box whichever key its lines were kept for. 0 stands for an empty box and for a
// failure alike; lines that do not open are neither removed nor counted.
int JetStreamMailboxes::clear(const QString &owner)
{
    const std::optional<QList<Entry>> entries = read(subjectOf(owner));
    if (!entries)
        return 0;
    QList<qint64> ids;
    for (const Entry &entry : *entries)
        ids.append(entry.line.id);
    return remove(ids) ? int(ids.size()) : 0;
}

// Goes through the mailboxes of the whole chat in the order of the stream, up to the first line
// young enough to stay. The lines are handed back only if the removal of all of them succeeded.
QList<std::pair<Mailboxes::Box, Mailboxes::Line>> JetStreamMailboxes::expire(qint64 keptBeforeMs)
{
    QList<std::pair<Box, Line>> expired;
    const std::optional<QList<Entry>> entries = read(m_chat + ".mail.*", 1, keptBeforeMs);
    if (!entries)
        return expired;
    QList<qint64> ids;
    for (const Entry &entry : *entries) {
        ids.append(entry.line.id);
        expired.append({entry.box, entry.line});
    }
    return remove(ids) ? expired : QList<std::pair<Box, Line>>{};
}

// One box per pair of owner and key: lines for a/k1, a/k2, a/k1 give a/k1 with 2 and a/k2 with 1.
// The entry that opens a box is its earliest line, so its `oldestMs` holds for the box. Sorting is
// by owner alone, which leaves the order among one owner's boxes open.
QList<Mailboxes::Box> JetStreamMailboxes::all()
{
    QList<Box> boxes;
    const std::optional<QList<Entry>> entries = read(m_chat + ".mail.*");
    if (!entries)
        return boxes;
    for (const Entry &entry : *entries) {
        const auto same = std::find_if(boxes.begin(), boxes.end(), [&](const Box &box) {
            return box.owner == entry.box.owner && box.ownerKey == entry.box.ownerKey;
        });
        if (same == boxes.end())
            boxes.append(entry.box);
        else
            ++same->lines;
    }
    std::sort(boxes.begin(), boxes.end(), [](const Box &a, const Box &b) { return a.owner < b.owner; });
    return boxes;
}

} // namespace server
