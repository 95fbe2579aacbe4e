#include "server/stores/jetstreambindings.h"

#include "server/log/log.h"
#include "server/cluster/natstransport.h"
#include "server/rules/nickrules.h"
#include "wire/codec.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <nats/nats.h>

namespace server {
namespace {

// What an entry of the bucket says. Every value is sealed with the chat key
// for its own key, so one that does not open was written by someone
// without it, and one cannot be moved to another nick.
struct Entry
{
    enum class State { Missing, Unreadable, Released, Bound } state = State::Missing;
    NickBindings::Binding binding;
    // When the nick was last let go, by release or lapse: a binding made
    // after that replaces an older one rightfully.
    qint64 afterMs = 0;
    uint64_t revision = 0;
    QByteArray name; // its key in the bucket
};

QByteArray valueOf(const Entry &entry)
{
    QJsonObject object;
    if (entry.state == Entry::State::Released) {
        object[QStringLiteral("released")] = entry.afterMs;
    } else {
        object[QStringLiteral("nick")] = QString::fromLatin1(entry.binding.nick.toBase64());
        object[QStringLiteral("key")] = QString::fromLatin1(entry.binding.key.toBase64());
        object[QStringLiteral("first")] = entry.binding.firstSeenMs;
        object[QStringLiteral("last")] = entry.binding.lastSeenMs;
        object[QStringLiteral("after")] = entry.afterMs;
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The entry's bytes, opened; given back.
Entry takeEntry(const cluster::ChatKey &chatKey, const QByteArray &name, kvEntry *kept)
{
    Entry entry;
    entry.name = name;
    entry.revision = kvEntry_Revision(kept);
    const QByteArray sealed(static_cast<const char *>(kvEntry_Value(kept)), kvEntry_ValueLen(kept));
    kvEntry_Destroy(kept);
    const std::optional<QByteArray> plain = chatKey.open(name, sealed);
    const QJsonObject object = plain ? QJsonDocument::fromJson(*plain).object() : QJsonObject();
    entry.state = Entry::State::Unreadable;
    if (object.contains(QStringLiteral("released"))) {
        entry.state = Entry::State::Released;
        entry.afterMs = qint64(object[QStringLiteral("released")].toDouble());
    } else if (object.contains(QStringLiteral("key"))) {
        entry.state = Entry::State::Bound;
        entry.binding = {QByteArray::fromBase64(object[QStringLiteral("nick")].toString().toLatin1()),
                         QByteArray::fromBase64(object[QStringLiteral("key")].toString().toLatin1()),
                         qint64(object[QStringLiteral("first")].toDouble()),
                         qint64(object[QStringLiteral("last")].toDouble())};
        entry.afterMs = qint64(object[QStringLiteral("after")].toDouble());
    }
    return entry;
}

} // namespace

struct JetStreamNickBindings::Store
{
    std::shared_ptr<JetStreamLink> link;
    jsCtx *js = nullptr;
    kvStore *kv = nullptr;
    kvWatcher *watcher = nullptr;
    ~Store()
    {
        if (watcher)
            kvWatcher_Destroy(watcher);
        if (kv)
            kvStore_Destroy(kv);
    }
};

JetStreamNickBindings::JetStreamNickBindings(const NatsTransport::Settings &link, int expiryDays,
                                             std::shared_ptr<JetStreamLink> shared)
    : NickBindings(expiryDays)
    , m_chat(link.chat)
    , m_chatKey(*link.chatKey)
    , m_store(new Store)
{
    m_store->link = shared ? std::move(shared) : std::make_shared<JetStreamLink>(link);
    m_resting.invalidate();
}

QByteArray JetStreamNickBindings::bucketName() const
{
    return "vortenix_nicks_" + m_chat;
}

JetStreamNickBindings::~JetStreamNickBindings()
{
    delete m_store;
}

JetStreamNickBindings::Store *JetStreamNickBindings::store(QString *problem, bool *noJetStream)
{
    const auto unreachable = [&](const QString &why) -> Store * {
        if (problem)
            *problem = why;
        return nullptr;
    };
    QString why;
    jsCtx *js = m_store->link->context(&why);
    if (!js)
        return unreachable(why);
    // A NATS that let a request go unanswered is given a moment before the
    // next: each would wait as long again, and the namings behind it with it.
    if (m_resting.isValid() && m_resting.elapsed() < restMs)
        return unreachable(QStringLiteral("NATS did not answer in time"));
    m_resting.invalidate();
    if (m_store->kv)
        return m_store;
    m_store->js = js;
    const QByteArray bucket = bucketName();
    natsStatus status = js_KeyValue(&m_store->kv, js, bucket.constData());
    if (status == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = bucket.constData();
        config.History = 1;
        status = js_CreateKeyValue(&m_store->kv, js, &config);
    }
    if (status != NATS_OK) {
        m_store->kv = nullptr;
        const QString said = m_store->link->lastError(status);
        // Nobody answers JetStream's requests: that NATS has none. Anything
        // else (a cluster still choosing its leader) may pass.
        const bool none = status == NATS_NO_RESPONDERS || said.contains(QLatin1String("not enabled"), Qt::CaseInsensitive);
        if (noJetStream)
            *noJetStream = none;
        if (status == NATS_TIMEOUT)
            m_resting.start();
        return unreachable(none ? QStringLiteral("this NATS has no JetStream (start nats-server with -js): %1").arg(said)
                                : said);
    }
    return m_store;
}

void JetStreamNickBindings::answered(int status)
{
    if (status == NATS_TIMEOUT)
        m_resting.start();
}

bool JetStreamNickBindings::prepare(QString *problem, bool *noJetStream)
{
    *noJetStream = false;
    return store(problem, noJetStream) != nullptr;
}

namespace {

// The nick's entry, under the name the sealing key gives it or, while a new
// key is rolled out, under an older key's; NATS_OK when the bucket answered.
natsStatus readEntry(kvStore *kv, const cluster::ChatKey &chatKey, const QString &folded, Entry *entry)
{
    const QList<QByteArray> names = chatKey.names(folded.toUtf8());
    *entry = Entry{};
    entry->name = "n." + names.constFirst();
    for (const QByteArray &name : names) {
        kvEntry *kept = nullptr;
        const natsStatus status = kvStore_Get(&kept, kv, ("n." + name).constData());
        if (status == NATS_NOT_FOUND)
            continue;
        if (status != NATS_OK)
            return status;
        *entry = takeEntry(chatKey, "n." + name, kept);
        return NATS_OK;
    }
    return NATS_OK;
}

// Writes the entry under the sealing key's name: made anew when `revision`
// is 0 and nobody made it meanwhile, else only over that revision.
bool writeEntry(kvStore *kv, const cluster::ChatKey &chatKey, const QString &folded, const Entry &entry, uint64_t revision)
{
    const QByteArray name = "n." + chatKey.names(folded.toUtf8()).constFirst();
    const QByteArray value = chatKey.seal(name, valueOf(entry));
    uint64_t written = 0;
    const natsStatus status =
        revision == 0 ? kvStore_Create(&written, kv, name.constData(), value.constData(), int(value.size()))
                      : kvStore_Update(&written, kv, name.constData(), value.constData(), int(value.size()), revision);
    return status == NATS_OK;
}

// Writes a binding back where someone deleted or purged it: over the
// marker they left, whose revision is the last on the entry's subject.
// Create-if-absent still holds: a binding any server made meanwhile is the
// last on the subject, and this write then fails.
bool writeBack(jsCtx *js, kvStore *kv, const QByteArray &bucket, const cluster::ChatKey &chatKey, const QString &folded,
               const Entry &entry)
{
    if (writeEntry(kv, chatKey, folded, entry, 0))
        return true;
    const QByteArray name = "n." + chatKey.names(folded.toUtf8()).constFirst();
    natsMsg *last = nullptr;
    if (js_GetLastMsg(&last, js, ("KV_" + bucket).constData(), ("$KV." + bucket + '.' + name).constData(), nullptr,
                      nullptr)
        != NATS_OK)
        return false;
    const uint64_t revision = natsMsg_GetSequence(last);
    const char *operation = nullptr;
    const bool marker = natsMsgHeader_Get(last, "KV-Operation", &operation) == NATS_OK && operation;
    natsMsg_Destroy(last);
    return marker && writeEntry(kv, chatKey, folded, entry, revision);
}

Entry boundEntry(const NickBindings::Binding &binding, qint64 afterMs)
{
    Entry entry;
    entry.state = Entry::State::Bound;
    entry.binding = binding;
    entry.afterMs = afterMs;
    return entry;
}

} // namespace

std::optional<NickBindings::Binding> JetStreamNickBindings::find(const QString &folded, bool *unavailable)
{
    *unavailable = false;
    Store *s = store();
    Entry entry;
    const natsStatus status = s ? readEntry(s->kv, m_chatKey, folded, &entry) : NATS_CONNECTION_CLOSED;
    answered(status);
    const auto known = m_known.constFind(folded);
    const bool knows = known != m_known.cend() && !lapsed(known->binding);
    if (status != NATS_OK) {
        if (knows)
            return known->binding;
        *unavailable = true;
        return std::nullopt;
    }
    switch (entry.state) {
    case Entry::State::Released:
        m_known.remove(folded);
        return std::nullopt;
    case Entry::State::Unreadable:
        // Written by someone without the chat key: it says nothing, and the
        // nick is nobody's to take until the bucket holds a true entry.
        m_warned.say(QStringLiteral("an entry of the chat's nick bindings on NATS is not sealed with the chat key: someone "
                                    "without the key writes into the bucket; it is not believed"));
        if (knows)
            return known->binding;
        *unavailable = true;
        return std::nullopt;
    case Entry::State::Missing:
        if (!knows)
            return std::nullopt;
        // Released nicks leave an entry that says so: a binding this server
        // saw that is simply gone was deleted by someone else, and is put back.
        m_warned.say(QStringLiteral("a nick binding vanished from the chat's bucket on NATS without a release: someone "
                                    "without the chat key deletes entries; the bindings this server knows are written back"));
        writeBack(s->js, s->kv, bucketName(), m_chatKey, folded, boundEntry(known->binding, known->afterMs));
        return known->binding;
    case Entry::State::Bound:
        break;
    }
    if (lapsed(entry.binding))
        return std::nullopt;
    // Another key's binding, made without any release or lapse since the
    // one this server saw: the old one was deleted and the nick taken
    // meanwhile. The first owner keeps it.
    if (knows && known->binding.key != entry.binding.key && entry.afterMs < known->binding.firstSeenMs) {
        m_warned.say(QStringLiteral("a nick binding in the chat's bucket on NATS was replaced without a release: the "
                                    "earlier owner keeps the nick"));
        writeEntry(s->kv, m_chatKey, folded, boundEntry(known->binding, known->afterMs), entry.revision);
        return known->binding;
    }
    // Rolled out under a new chat key: written again under its name.
    if (entry.name != "n." + m_chatKey.names(folded.toUtf8()).constFirst())
        writeEntry(s->kv, m_chatKey, folded, entry, 0);
    m_known.insert(folded, Known{entry.binding, entry.afterMs});
    return entry.binding;
}

NickBindings::Claim JetStreamNickBindings::claim(const QString &folded, const Binding &binding)
{
    bool unavailable = false;
    if (const std::optional<Binding> held = find(folded, &unavailable))
        return held->key == binding.key ? Claim::Bound : Claim::Taken;
    Store *s = store();
    if (unavailable || !s)
        return Claim::Unavailable;
    Entry entry;
    if (const natsStatus status = readEntry(s->kv, m_chatKey, folded, &entry); status != NATS_OK) {
        answered(status);
        return Claim::Unavailable;
    }
    // Free: never bound, released, or lapsed; a lapsed one was let go when
    // it lapsed.
    const qint64 freedMs = entry.state == Entry::State::Released ? entry.afterMs
                           : entry.state == Entry::State::Bound  ? entry.binding.lastSeenMs + expiryMsOf(entry.binding)
                                                                 : 0;
    const bool fresh = entry.state == Entry::State::Missing || entry.name != "n." + m_chatKey.names(folded.toUtf8()).constFirst();
    if (!writeEntry(s->kv, m_chatKey, folded, boundEntry(binding, freedMs), fresh ? 0 : entry.revision)) {
        // Some server bound it first, maybe to this key.
        const std::optional<Binding> now = find(folded, &unavailable);
        return now && now->key == binding.key ? Claim::Bound : unavailable ? Claim::Unavailable : Claim::Taken;
    }
    m_known.insert(folded, Known{binding, freedMs});
    return Claim::Bound;
}

void JetStreamNickBindings::seen(const QString &folded, const Binding &known, qint64 whenMs)
{
    Store *s = store();
    Entry entry;
    if (!s || readEntry(s->kv, m_chatKey, folded, &entry) != NATS_OK || entry.state != Entry::State::Bound
        || entry.binding.key != known.key)
        return;
    entry.binding.lastSeenMs = whenMs;
    if (writeEntry(s->kv, m_chatKey, folded, entry, entry.revision))
        m_known.insert(folded, Known{entry.binding, entry.afterMs});
}

bool JetStreamNickBindings::release(const QString &folded)
{
    bool unavailable = false;
    if (!find(folded, &unavailable))
        return false;
    Store *s = store();
    Entry entry;
    if (!s || readEntry(s->kv, m_chatKey, folded, &entry) != NATS_OK)
        return false;
    m_known.remove(folded);
    // An entry that says so, where deleting would look like the deletion
    // of a binding by someone else.
    Entry released;
    released.state = Entry::State::Released;
    released.afterMs = QDateTime::currentMSecsSinceEpoch();
    const bool fresh = entry.state == Entry::State::Missing || entry.name != "n." + m_chatKey.names(folded.toUtf8()).constFirst();
    return writeEntry(s->kv, m_chatKey, folded, released, fresh ? 0 : entry.revision);
}

QList<NickBindings::Binding> JetStreamNickBindings::all()
{
    QList<Binding> bindings;
    Store *s = store();
    if (!s)
        return bindings;
    kvKeysList keys;
    if (kvStore_Keys(&keys, s->kv, nullptr) != NATS_OK)
        return bindings;
    QSet<QByteArray> nicks;
    for (int i = 0; i < keys.Count; ++i) {
        kvEntry *kept = nullptr;
        if (kvStore_Get(&kept, s->kv, keys.Keys[i]) != NATS_OK)
            continue;
        const Entry entry = takeEntry(m_chatKey, keys.Keys[i], kept);
        // Under an old key and a new one while a key is rolled out: once.
        if (entry.state == Entry::State::Bound && !lapsed(entry.binding) && !nicks.contains(entry.binding.nick)) {
            nicks.insert(entry.binding.nick);
            bindings.append(entry.binding);
        }
    }
    kvKeysList_Destroy(&keys);
    std::sort(bindings.begin(), bindings.end(), [](const Binding &a, const Binding &b) { return a.nick < b.nick; });
    return bindings;
}

int JetStreamNickBindings::heldBy(const QByteArray &key)
{
    int held = 0;
    for (const Known &known : std::as_const(m_known))
        held += known.binding.key == key && !lapsed(known.binding);
    return held;
}

void JetStreamNickBindings::audit()
{
    Store *s = store();
    if (!s)
        return;
    if (!s->watcher) {
        kvWatchOptions options;
        kvWatchOptions_Init(&options);
        if (kvStore_WatchAll(&s->watcher, s->kv, &options) != NATS_OK) {
            s->watcher = nullptr;
            return;
        }
    }
    const QByteArray bucket = bucketName();
    // What has come, without waiting for more: the first look has every
    // entry of the bucket, the later ones what changed.
    for (int taken = 0; taken < 20000; ++taken) {
        kvEntry *changed = nullptr;
        if (kvWatcher_Next(&changed, s->watcher, 1) != NATS_OK)
            return;
        if (!changed)
            continue; // the end of what the bucket held when the watch began
        const QByteArray name = kvEntry_Key(changed);
        const kvOperation operation = kvEntry_Operation(changed);
        if (operation == kvOp_Put) {
            const Entry entry = takeEntry(m_chatKey, name, changed);
            if (entry.state != Entry::State::Bound || lapsed(entry.binding))
                continue;
            const QString folded = nickKey(entry.binding.nick);
            // Sealed for its own name, so bound to this nick; a binding of
            // another key than one already known is find()'s to judge.
            const auto known = m_known.constFind(folded);
            if (!m_chatKey.names(folded.toUtf8()).contains(name.mid(2))
                || (known != m_known.cend() && known->binding.key != entry.binding.key))
                continue;
            m_known.insert(folded, Known{entry.binding, entry.afterMs});
            continue;
        }
        kvEntry_Destroy(changed);
        for (auto known = m_known.cbegin(); known != m_known.cend(); ++known) {
            if (!m_chatKey.names(known.key().toUtf8()).contains(name.mid(2)) || lapsed(known->binding))
                continue;
            const bool back = writeBack(s->js, s->kv, bucket, m_chatKey, known.key(), boundEntry(known->binding, known->afterMs));
            m_warned.say(QStringLiteral("a nick binding was %1 from the chat's bucket on NATS without a release: someone "
                                        "without the chat key deletes entries; the bindings this server knows are "
                                        "written back")
                             .arg(operation == kvOp_Purge ? QStringLiteral("purged") : QStringLiteral("deleted")));
            if (!back)
                logLine(QStringLiteral("vortenix-server: the binding of %1 could not be written back to the bucket")
                            .arg(wire::fromWindows1251(known->binding.nick)));
            break;
        }
    }
}

} // namespace server
