/*
 * Keeps nick bindings in a NATS JetStream key-value bucket, so that servers sharing the bucket
 * agree on who holds a nick. Each operation first asks store() for a bucket handle that fits the
 * present connection, made on demand and made anew after a reconnect. Bindings travel as JSON
 * under a key derived from the folded nick. Copies of those read or written are kept in m_known,
 * from which find answers when the bucket cannot be read. Claims rely on the bucket's create and
 * revision checks, not on that local copy.
 */
#include "jetstreambindings.h"

#include "natstransport.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <nats/nats.h>

namespace server {
namespace {

// Key-value keys take letters, digits and a few marks only; a folded nick
// may hold any character.
QByteArray keyOf(const QString &folded)
{
    // "bob" becomes "n.626f62": after the prefix only the digits 0 to 9 and the letters a to f
    // occur, and different nicks cannot share a key.
    return "n." + folded.toUtf8().toHex();
}

// The nick and key are raw bytes, which JSON strings cannot hold as they are, hence base64.
// bindingOf reads the same four fields, so the two change together.
QByteArray valueOf(const NickBindings::Binding &binding)
{
    QJsonObject object;
    object[QStringLiteral("nick")] = QString::fromLatin1(binding.nick.toBase64());
    object[QStringLiteral("key")] = QString::fromLatin1(binding.key.toBase64());
    object[QStringLiteral("first")] = binding.firstSeenMs;
    object[QStringLiteral("last")] = binding.lastSeenMs;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<NickBindings::Binding> bindingOf(const char *data, int size)
{
    // Text that is not a JSON object parses to an empty one and gives no binding. A missing field
    // does not: it reads as empty bytes or 0.
    const QJsonObject object = QJsonDocument::fromJson(QByteArray(data, size)).object();
    if (object.isEmpty())
        return std::nullopt;
    // JSON numbers come back as doubles. These are exact for whole numbers up to 2^53, far above
    // any present time in milliseconds.
    return NickBindings::Binding{QByteArray::fromBase64(object[QStringLiteral("nick")].toString().toLatin1()),
                                 QByteArray::fromBase64(object[QStringLiteral("key")].toString().toLatin1()),
                                 qint64(object[QStringLiteral("first")].toDouble()),
                                 qint64(object[QStringLiteral("last")].toDouble())};
}

// The binding an entry holds, the entry given back.
std::optional<NickBindings::Binding> takeBinding(kvEntry *entry)
{
    // The value points into the entry's own memory, so it is decoded into copies before the entry
    // is destroyed. The caller's pointer is dead afterwards.
    std::optional<NickBindings::Binding> binding =
        bindingOf(static_cast<const char *>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
    kvEntry_Destroy(entry);
    return binding;
}

} // namespace

// The handles made for one connection. The connection itself is only remembered for comparison and
// is not destroyed here; the bucket goes before the context it was made from.
struct JetStreamNickBindings::Store
{
    natsConnection *connection = nullptr;
    jsCtx *js = nullptr;
    kvStore *kv = nullptr;
    ~Store()
    {
        if (kv)
            kvStore_Destroy(kv);
        if (js)
            jsCtx_Destroy(js);
    }
};

// Contacts nothing yet: the first operation that needs the bucket opens it.
JetStreamNickBindings::JetStreamNickBindings(NatsTransport *link, int expiryDays)
    : NickBindings(expiryDays)
    , m_link(link)
{
}

JetStreamNickBindings::~JetStreamNickBindings()
{
    delete m_store;
}

// Returns the bucket's handle, or null with the reason in `problem`. A failed attempt leaves
// m_store null, so the next call tries again. `noJetStream` is written only when opening fails,
// not when the connection is missing, so a caller sets it beforehand.
JetStreamNickBindings::Store *JetStreamNickBindings::store(QString *problem, bool *noJetStream)
{
    auto *connection = static_cast<natsConnection *>(m_link->connectionHandle());
    if (!connection || !m_link->isConnected()) {
        if (problem)
            *problem = QStringLiteral("NATS cannot be reached");
        return nullptr;
    }
    // A new connection after a loss: what was made for the old one goes.
    if (m_store && m_store->connection == connection)
        return m_store;
    delete m_store;
    m_store = nullptr;
    auto made = std::make_unique<Store>();
    made->connection = connection;
    jsOptions options;
    jsOptions_Init(&options);
    // In milliseconds: the longest a JetStream request made through this context waits for its
    // answer, during which the caller is blocked.
    options.Wait = 1500;
    natsStatus status = natsConnection_JetStream(&made->js, connection, &options);
    const QByteArray bucket = "vortenix_nicks_" + m_link->chat();
    if (status == NATS_OK) {
        status = js_KeyValue(&made->kv, made->js, bucket.constData());
        // The first server to come creates the bucket. Any other failure is not taken for a
        // missing bucket and is reported below.
        if (status == NATS_NOT_FOUND) {
            kvConfig config;
            kvConfig_Init(&config);
            config.Bucket = bucket.constData();
            // One revision for each key: only the latest binding is kept.
            config.History = 1;
            status = js_CreateKeyValue(&made->kv, made->js, &config);
        }
    }
    if (status != NATS_OK) {
        const char *text = nullptr;
        natsConnection_GetLastError(connection, &text);
        const QString said = QString::fromUtf8(text && *text ? text : natsStatus_GetText(status));
        // Nobody answers JetStream's requests: that NATS has none. Anything
        // else (a cluster still choosing its leader) may pass.
        const bool none = status == NATS_NO_RESPONDERS || said.contains(QLatin1String("not enabled"), Qt::CaseInsensitive);
        if (noJetStream)
            *noJetStream = none;
        if (problem)
            *problem = none ? QStringLiteral("this NATS has no JetStream (start nats-server with -js): %1").arg(said) : said;
        return nullptr;
    }
    m_store = made.release();
    return m_store;
}

bool JetStreamNickBindings::prepare(QString *problem, bool *noJetStream)
{
    *noJetStream = false;
    return store(problem, noJetStream) != nullptr;
}

// An empty result means that the nick is free only while `unavailable` is false; otherwise the
// bucket could not be asked and no usable copy was at hand.
std::optional<NickBindings::Binding> JetStreamNickBindings::find(const QString &folded, bool *unavailable)
{
    *unavailable = false;
    Store *s = store();
    kvEntry *entry = nullptr;
    // Having no store is treated as a failed read, so both reach the same fallback to m_known.
    const natsStatus status = s ? kvStore_Get(&entry, s->kv, keyOf(folded).constData()) : NATS_CONNECTION_CLOSED;
    if (status == NATS_NOT_FOUND) {
        // Otherwise a binding released by another server would come back from the local copy
        // during the next outage.
        m_known.remove(folded);
        return std::nullopt;
    }
    if (status != NATS_OK) {
        const auto known = m_known.constFind(folded);
        if (known != m_known.cend() && !lapsed(*known))
            return *known;
        *unavailable = true;
        return std::nullopt;
    }
    const std::optional<Binding> binding = takeBinding(entry);
    if (!binding || lapsed(*binding))
        return std::nullopt;
    m_known.insert(folded, *binding);
    return binding;
}

// Several servers may claim one nick at once; the bucket decides, since create succeeds only where
// the key holds no value. Bound is also the answer when the entry already carries the same key.
NickBindings::Claim JetStreamNickBindings::claim(const QString &folded, const Binding &binding)
{
    Store *s = store();
    if (!s)
        return Claim::Unavailable;
    const QByteArray key = keyOf(folded);
    const QByteArray value = valueOf(binding);
    uint64_t revision = 0;
    natsStatus status = kvStore_Create(&revision, s->kv, key.constData(), value.constData(), int(value.size()));
    if (status == NATS_OK) {
        m_known.insert(folded, binding);
        return Claim::Bound;
    }
    // Some server bound it first, maybe this key, maybe long ago.
    kvEntry *entry = nullptr;
    status = kvStore_Get(&entry, s->kv, key.constData());
    if (status != NATS_OK)
        return status == NATS_NOT_FOUND ? Claim::Taken : Claim::Unavailable;
    // Read before takeBinding, which destroys the entry.
    const uint64_t last = kvEntry_Revision(entry);
    const std::optional<Binding> held = takeBinding(entry);
    if (held && held->key == binding.key)
        return Claim::Bound;
    if (held && !lapsed(*held))
        return Claim::Taken;
    // Lapsed: replaced only if nobody changed it meanwhile.
    status = kvStore_Update(&revision, s->kv, key.constData(), value.constData(), int(value.size()), last);
    // If the entry was read at revision 7 and another server has since written revision 8, the
    // update is refused and the nick counts as taken.
    if (status != NATS_OK)
        return Claim::Taken;
    m_known.insert(folded, binding);
    return Claim::Bound;
}

// Only the last-seen time changes; the rest is written back as the caller passed it. The local
// copy is updated first, so find can fall back on the new time.
void JetStreamNickBindings::seen(const QString &folded, const Binding &known, qint64 whenMs)
{
    Store *s = store();
    if (!s)
        return;
    Binding binding = known;
    binding.lastSeenMs = whenMs;
    m_known.insert(folded, binding);
    const QByteArray value = valueOf(binding);
    uint64_t revision = 0;
    kvStore_Put(&revision, s->kv, keyOf(folded).constData(), value.constData(), int(value.size()));
}

bool JetStreamNickBindings::release(const QString &folded)
{
    bool unavailable = false;
    // An absent or lapsed binding ends here with false.
    if (!find(folded, &unavailable))
        return false;
    // Asked for again because find may have answered from m_known without any connection; the
    // result is then false.
    Store *s = store();
    m_known.remove(folded);
    return s && kvStore_Delete(s->kv, keyOf(folded).constData()) == NATS_OK;
}

// An unreachable bucket and one without keys both give an empty list.
QList<NickBindings::Binding> JetStreamNickBindings::all()
{
    QList<Binding> bindings;
    Store *s = store();
    if (!s)
        return bindings;
    kvKeysList keys;
    if (kvStore_Keys(&keys, s->kv, nullptr) != NATS_OK)
        return bindings;
    for (int i = 0; i < keys.Count; ++i) {
        kvEntry *entry = nullptr;
        // A key may be deleted between the listing and this read; it is skipped and the others are
        // still returned.
        if (kvStore_Get(&entry, s->kv, keys.Keys[i]) != NATS_OK)
            continue;
        const std::optional<Binding> binding = takeBinding(entry);
        if (binding && !lapsed(*binding))
            bindings.append(*binding);
    }
    kvKeysList_Destroy(&keys);
    // Compared byte by byte, so upper-case Latin letters come before lower-case ones.
    std::sort(bindings.begin(), bindings.end(), [](const Binding &a, const Binding &b) { return a.nick < b.nick; });
    return bindings;
}

} // namespace server
