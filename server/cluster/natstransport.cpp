#include "server/cluster/natstransport.h"

#include "server/log/log.h"
#include "wire/overloaded.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <QTimer>
#include <QUuid>

#include <nats/nats.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace server {
using wire::overloaded;

// What the NATS threads reach the link through. The link may be gone while a
// callback is still on its way, so they find it here, under a lock, and the
// bridge itself is never freed: a few bytes per link for the process's life.
struct NatsTransport::Bridge
{
    QMutex mutex;
    QPointer<NatsTransport> link;

    template<typename Work>
    void post(Work work)
    {
        const QMutexLocker lock(&mutex);
        if (NatsTransport *target = link.data())
            QMetaObject::invokeMethod(target, [target, work] { work(target); }, Qt::QueuedConnection);
    }
};

struct NatsTransport::Nats
{
    natsOptions *options = nullptr;
    natsConnection *connection = nullptr;
    // The chat's users, its public lines, and this server's own subject.
    natsSubscription *subscriptions[3] = {};
};

namespace {

// Never destroyed, so that the bridges stay reachable to the very end and
// no leak check counts them as lost.
std::vector<void *> &retiredBridges()
{
    static auto *bridges = new std::vector<void *>;
    return *bridges;
}

QString statusText(natsStatus status)
{
    return QString::fromUtf8(natsStatus_GetText(status));
}

// A URL may carry a NATS user and password; the log shows neither.
QString shownUrl(const QString &url)
{
    return QUrl(url).toString(QUrl::RemoveUserInfo);
}

// What the NATS client can connect to: nats:// or tls:// with a host, or a
// bare host[:port]. A typing error would otherwise be retried for ever.
std::optional<QString> natsUrl(const QString &given)
{
    QString text = given.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("nats://"));
    const QUrl url(text, QUrl::StrictMode);
    const bool known = url.scheme() == QLatin1String("nats") || url.scheme() == QLatin1String("tls");
    if (!url.isValid() || !known || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return std::nullopt;
    return text;
}

// TLS as the settings ask, on the link's options or on a probe's: a tls://
// URL or a CA file turns it on, and the NATS server's certificate is then
// checked, its host name too.
natsStatus applyTls(natsOptions *options, const NatsTransport::Settings &settings, const std::vector<QByteArray> &urls)
{
    const bool secure = !settings.caFile.isEmpty()
                        || std::any_of(urls.cbegin(), urls.cend(), [](const QByteArray &url) { return url.startsWith("tls://"); });
    if (!secure)
        return NATS_OK;
    natsStatus status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK && !settings.caFile.isEmpty())
        status = natsOptions_LoadCATrustedCertificates(options, QFile::encodeName(settings.caFile).constData());
    if (status == NATS_OK && !settings.certFile.isEmpty())
        status = natsOptions_LoadCertificatesChain(options, QFile::encodeName(settings.certFile).constData(),
                                                   QFile::encodeName(settings.keyFile).constData());
    return status;
}

// What every connection of this server to NATS is: its servers, its name,
// its credentials, and that it stays, reconnecting quickly, and notices a
// frozen NATS or a cut link after two unanswered pings, within about 2.5 s
// (its users then learn that their last lines may not have gone further).
natsStatus linkOptions(natsOptions *options, const NatsTransport::Settings &settings,
                       const std::vector<QByteArray> &urls, const char *name)
{
    std::vector<const char *> servers;
    for (const QByteArray &url : urls)
        servers.push_back(url.constData());
    natsStatus status = natsOptions_SetServers(options, servers.data(), int(servers.size()));
    if (status == NATS_OK)
        status = natsOptions_SetName(options, name);
    if (status == NATS_OK && !settings.credentialsFile.isEmpty())
        status = natsOptions_SetUserCredentialsFromFiles(options, QFile::encodeName(settings.credentialsFile).constData(),
                                                         nullptr);
    if (status == NATS_OK)
        status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectWait(options, 500);
    if (status == NATS_OK)
        status = natsOptions_SetTimeout(options, 2000);
    if (status == NATS_OK)
        status = natsOptions_SetPingInterval(options, 800);
    if (status == NATS_OK)
        status = natsOptions_SetMaxPingsOut(options, 2);
    return status;
}

} // namespace

NatsTransport::NatsTransport(const Settings &settings, QObject *parent)
    : cluster::Transport(parent)
    , m_settings(settings)
    , m_serverId(QUuid::createUuid().toByteArray(QUuid::WithoutBraces))
    , m_inbound(*m_settings.chatKey, settings.chat, m_serverId, QDateTime::currentMSecsSinceEpoch())
    , m_bridge(new Bridge)
    , m_nats(std::make_unique<Nats>())
{
    m_bridge->link = this;
    retiredBridges().push_back(m_bridge);
    m_droppedTold.setInterval(60 * 1000);
    connect(&m_droppedTold, &QTimer::timeout, this, [this] {
        for (auto it = m_droppedSinceTold.begin(); it != m_droppedSinceTold.end(); ++it)
            if (it.value() > 0)
                logLine(QStringLiteral("NATS: %1 more messages %2 dropped in the last minute").arg(it.value()).arg(QString::fromLatin1(it.key())));
        m_droppedSinceTold.removeIf([](const auto &it) { return it.value() == 0; });
        for (int &count : m_droppedSinceTold)
            count = 0;
        if (m_droppedSinceTold.isEmpty())
            m_droppedTold.stop();
    });
}

NatsTransport::~NatsTransport()
{
    {
        const QMutexLocker lock(&m_bridge->mutex);
        m_bridge->link = nullptr;
    }
    m_closing = true;
    dropConnection();
    if (m_nats->options)
        natsOptions_Destroy(m_nats->options);
}

bool NatsTransport::connectAside(const Settings &settings, natsConnection **connection, QString *problem)
{
    std::vector<QByteArray> urls;
    for (const QString &given : settings.urls)
        if (const std::optional<QString> url = natsUrl(given))
            urls.push_back(url->toUtf8());
    natsOptions *options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK)
        status = linkOptions(options, settings, urls, "vortenix-server bindings");
    if (status == NATS_OK)
        // With a callback the first attempt does not block: one that
        // wants nothing is enough.
        status = natsOptions_SetRetryOnFailedConnect(options, true, [](natsConnection *, void *) {}, nullptr);
    if (status == NATS_OK)
        status = applyTls(options, settings, urls);
    if (status == NATS_OK) {
        status = natsConnection_Connect(connection, options);
        if (status == NATS_NOT_YET_CONNECTED)
            status = NATS_OK;
    }
    if (options)
        natsOptions_Destroy(options);
    if (status != NATS_OK)
        *problem = QString::fromUtf8(natsStatus_GetText(status));
    return status == NATS_OK;
}

QString NatsTransport::openness(const Settings &settings)
{
    bool credentials = !settings.credentialsFile.isEmpty() || !settings.certFile.isEmpty();
    bool everyUrlTls = !settings.urls.isEmpty();
    for (const QString &url : settings.urls) {
        const QUrl parsed(url.contains(QLatin1String("://")) ? url : QStringLiteral("nats://") + url);
        credentials = credentials || !parsed.userName().isEmpty();
        everyUrlTls = everyUrlTls && parsed.scheme() == QLatin1String("tls");
    }
    const bool tls = !settings.caFile.isEmpty() || everyUrlTls;
    if (!credentials && !tls)
        return QStringLiteral("NATS asks this server for no credentials and the link is not encrypted: anyone who can "
                              "reach NATS reads every line and can speak as a server of the chat");
    if (!credentials)
        return QStringLiteral("NATS asks this server for no credentials: anyone who can reach NATS reads every line "
                              "and can speak as a server of the chat");
    if (!tls)
        return QStringLiteral("the link to NATS is not encrypted: anyone on the network between reads every line and "
                              "the credentials");
    return {};
}

bool NatsTransport::start(QString *error)
{
    if (!m_settings.chatKey) {
        *error = QStringLiteral("no chat key (--chat-key): what servers put on NATS is sealed with it");
        return false;
    }
    if (!cluster::isChatName(m_settings.chat)) {
        *error = QStringLiteral("not a chat name (letters, digits, - and _): %1").arg(QString::fromUtf8(m_settings.chat));
        return false;
    }
    std::vector<QByteArray> urls;
    QStringList shown;
    for (const QString &given : std::as_const(m_settings.urls)) {
        const std::optional<QString> url = natsUrl(given);
        if (!url) {
            *error = QStringLiteral("not a NATS URL (nats://host:port): %1").arg(shownUrl(given));
            return false;
        }
        urls.push_back(url->toUtf8());
        shown.append(shownUrl(*url));
    }
    if (urls.empty()) {
        *error = QStringLiteral("no NATS URL");
        return false;
    }
    if (!m_settings.credentialsFile.isEmpty() && !QFile::exists(m_settings.credentialsFile)) {
        *error = QStringLiteral("no NATS credentials file %1").arg(m_settings.credentialsFile);
        return false;
    }
    if (m_settings.certFile.isEmpty() != m_settings.keyFile.isEmpty()) {
        *error = QStringLiteral("a NATS certificate needs its key, and a key its certificate");
        return false;
    }
    const auto onConnected = [](natsConnection *, void *closure) {
        static_cast<Bridge *>(closure)->post([](NatsTransport *link) { link->changed(); });
    };
    const auto onDisconnected = [](natsConnection *, void *closure) {
        static_cast<Bridge *>(closure)->post([](NatsTransport *link) { link->changed(); });
    };
    const auto onClosed = [](natsConnection *, void *closure) {
        static_cast<Bridge *>(closure)->post([](NatsTransport *link) {
            // Closed by the client itself on the way out, or for good after
            // refused credentials: only the latter is news.
            if (link->m_nats->connection && !link->m_closing)
                link->lost(NATS_CONNECTION_CLOSED);
        });
    };
    const auto onError = [](natsConnection *, natsSubscription *, natsStatus status, void *closure) {
        static_cast<Bridge *>(closure)->post([status](NatsTransport *) { logLine(QStringLiteral("NATS: %1").arg(statusText(status))); });
    };

    natsOptions *&options = m_nats->options;
    // One delivery thread for every subscription, so order holds across them.
    natsStatus status = nats_SetMessageDeliveryPoolSize(1);
    if (status == NATS_OK)
        status = natsOptions_Create(&options);
    if (status == NATS_OK)
        status = linkOptions(options, m_settings, urls, "vortenix-server");
    // What this server publishes is for the others; its own clients have it.
    if (status == NATS_OK)
        status = natsOptions_SetNoEcho(options, true);
    if (status == NATS_OK)
        status = natsOptions_UseGlobalMessageDelivery(options, true);
    // Nothing is kept for later while reconnecting: a line posted while the
    // server was alone must not reach the others after the fact.
    if (status == NATS_OK)
        status = natsOptions_SetReconnectBufSize(options, 1);
    if (status == NATS_OK)
        status = natsOptions_SetRetryOnFailedConnect(options, true, onConnected, m_bridge);
    if (status == NATS_OK)
        status = natsOptions_SetDisconnectedCB(options, onDisconnected, m_bridge);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectedCB(options, onConnected, m_bridge);
    if (status == NATS_OK)
        status = natsOptions_SetErrorHandler(options, onError, m_bridge);
    if (status == NATS_OK)
        status = natsOptions_SetClosedCB(options, onClosed, m_bridge);
    if (status != NATS_OK) {
        *error = QStringLiteral("NATS options: %1").arg(statusText(status));
        return false;
    }
    status = applyTls(options, m_settings, urls);
    if (status != NATS_OK) {
        // Says which file and why (missing, unreadable, not PEM).
        const char *last = nats_GetLastError(nullptr);
        *error = QStringLiteral("NATS TLS: %1").arg(QString::fromUtf8(last && *last ? last : natsStatus_GetText(status)));
        return false;
    }

    m_shownUrls = shown.join(QLatin1Char(','));
    m_urls = urls;
    connectNow();
    return true;
}

void NatsTransport::connectNow()
{
    // The subscriptions share one delivery thread (see the options), so
    // their messages come in the order they were sent: a user is announced
    // before its line.
    const auto onMessage = [](natsConnection *, natsSubscription *, natsMsg *message, void *closure) {
        const QByteArray subject(natsMsg_GetSubject(message));
        const QByteArray data(natsMsg_GetData(message), natsMsg_GetDataLength(message));
        natsMsg_Destroy(message);
        static_cast<Bridge *>(closure)->post([subject, data](NatsTransport *link) { link->received(subject, data); });
    };
    natsStatus status = natsConnection_Connect(&m_nats->connection, m_nats->options);
    if (status == NATS_OK || status == NATS_NOT_YET_CONNECTED) {
        const QByteArray subjects[3] = {m_inbound.presenceSubject(), m_inbound.lineSubject(), m_inbound.ownSubject()};
        for (int i = 0; i < 3 && (status == NATS_OK || status == NATS_NOT_YET_CONNECTED); ++i)
            status = natsConnection_Subscribe(&m_nats->subscriptions[i], m_nats->connection, subjects[i].constData(),
                                              onMessage, m_bridge);
    }
    if (status != NATS_OK) {
        // Refused credentials close the connection for good; so does
        // anything else the client gives up on. Never an end for the
        // server: it serves alone, says why, and starts again.
        lost(status);
        return;
    }
    if (natsConnection_Status(m_nats->connection) == NATS_CONN_STATUS_CONNECTED)
        QMetaObject::invokeMethod(this, [this] { changed(); }, Qt::QueuedConnection);
    else if (m_lastState.isEmpty())
        // Not yet connected may be refused credentials as well as a NATS
        // that is not up: say which, while the client keeps trying.
        diagnose(QString::fromUtf8(natsStatus_GetText(NATS_NO_SERVER)), false);
}

void NatsTransport::lost(int code)
{
    const auto status = natsStatus(code);
    const char *text = nullptr;
    const natsStatus last = m_nats->connection ? natsConnection_GetLastError(m_nats->connection, &text) : status;
    const QString said = QString::fromUtf8(text && *text ? text : natsStatus_GetText(last));
    dropConnection();
    if (m_connected) {
        m_connected = false;
        emit connectionChanged(false);
    }
    // After its retries the client reports only that no server was left.
    diagnose(said, true);
}

void NatsTransport::diagnose(const QString &said, bool retry)
{
    natsOptions *probe = nullptr;
    std::vector<const char *> servers;
    for (const QByteArray &url : m_urls)
        servers.push_back(url.constData());
    if (natsOptions_Create(&probe) != NATS_OK
        || natsOptions_SetServers(probe, servers.data(), int(servers.size())) != NATS_OK
        || natsOptions_SetTimeout(probe, 2000) != NATS_OK || natsOptions_SetMaxReconnect(probe, 0) != NATS_OK
        || applyTls(probe, m_settings, m_urls) != NATS_OK) {
        if (probe)
            natsOptions_Destroy(probe);
        reportLoss(said, false, retry);
        return;
    }
    Bridge *bridge = m_bridge;
    std::thread([probe, bridge, said, retry] {
        natsConnection *connection = nullptr;
        const natsStatus tried = natsConnection_Connect(&connection, probe);
        const char *why = nullptr;
        if (connection)
            natsConnection_GetLastError(connection, &why);
        else
            why = nats_GetLastError(nullptr); // this thread's, with the detail
        QString reason = QString::fromUtf8(why && *why ? why : natsStatus_GetText(tried));
        // The client's own source position comes first: "(conn.c:733): ".
        reason.remove(QRegularExpression(QStringLiteral("^\\([^()\\s]+:\\d+\\): ")));
        const bool refused = tried == NATS_CONNECTION_AUTH_FAILED || tried == NATS_NOT_PERMITTED
                             || reason.contains(QLatin1String("Authorization"), Qt::CaseInsensitive);
        // An untrusted certificate is no credentials refused, but its
        // reason says more than "no server available".
        const bool tls = tried == NATS_SSL_ERROR;
        if (connection) {
            natsConnection_Close(connection);
            natsConnection_Destroy(connection);
        }
        natsOptions_Destroy(probe);
        bridge->post([refused, tls, reason, said, retry](NatsTransport *link) {
            link->reportLoss(refused || tls ? reason : said, refused, retry);
        });
    }).detach();
}

void NatsTransport::reportLoss(const QString &reason, bool refused, bool retry)
{
    // Connected meanwhile: old news.
    if (!retry && m_connected)
        return;
    if (refused)
        logOnce(QStringLiteral("NATS at %1 refused this server's credentials (%2): serving the local clients alone, "
                               "trying again every %3 s")
                    .arg(m_shownUrls, reason)
                    .arg(retrySeconds));
    else
        logOnce(QStringLiteral("NATS unreachable at %1 (%2): serving the local clients alone, trying again every %3 s")
                    .arg(m_shownUrls, reason)
                    .arg(retrySeconds));
    if (!retry)
        return;
    QTimer::singleShot(retrySeconds * 1000, this, [this] {
        if (!m_nats->connection)
            connectNow();
    });
}

void NatsTransport::dropConnection()
{
    for (natsSubscription *&subscription : m_nats->subscriptions) {
        if (subscription)
            natsSubscription_Destroy(subscription);
        subscription = nullptr;
    }
    if (m_nats->connection) {
        natsConnection_Close(m_nats->connection);
        natsConnection_Destroy(m_nats->connection);
        m_nats->connection = nullptr;
    }
}

void NatsTransport::logOnce(const QString &line)
{
    // The same state again after a retry is no news.
    if (line == m_lastState)
        return;
    m_lastState = line;
    logLine(line);
}

QString NatsTransport::where() const
{
    char url[256] = {};
    if (!m_nats->connection || natsConnection_GetConnectedUrl(m_nats->connection, url, sizeof url) != NATS_OK)
        return {};
    return shownUrl(QString::fromUtf8(url));
}

void NatsTransport::publish(const cluster::Presence &presence)
{
    send(m_inbound.presenceSubject(), cluster::encode(presence));
}

void NatsTransport::publish(const cluster::Line &line)
{
    send(m_inbound.lineSubject(), cluster::encode(line));
}

void NatsTransport::publishTo(const QByteArray &server, const cluster::Line &line)
{
    if (cluster::isChatName(server))
        send(cluster::serverSubject(m_settings.chat, server), cluster::encode(line));
}

void NatsTransport::publishTo(const QByteArray &server, const cluster::Receipt &receipt)
{
    if (cluster::isChatName(server))
        send(cluster::serverSubject(m_settings.chat, server), cluster::encode(receipt));
}

void NatsTransport::flush()
{
    if (m_connected)
        natsConnection_FlushTimeout(m_nats->connection, 1000);
}

void NatsTransport::send(const QByteArray &subject, const QByteArray &data)
{
    if (!m_connected || natsConnection_Status(m_nats->connection) != NATS_CONN_STATUS_CONNECTED)
        return;
    const QByteArray sealed =
        cluster::seal(*m_settings.chatKey, subject, {m_serverId, ++m_sent, QDateTime::currentMSecsSinceEpoch(), data});
    natsConnection_Publish(m_nats->connection, subject.constData(), sealed.constData(), int(sealed.size()));
}

void NatsTransport::dropped(const char *kind, const QString &why)
{
    const auto told = m_droppedSinceTold.find(kind);
    if (told != m_droppedSinceTold.end()) {
        ++*told;
        return;
    }
    m_droppedSinceTold.insert(kind, 0);
    if (!m_droppedTold.isActive())
        m_droppedTold.start();
    logLine(QStringLiteral("NATS: a message %1 was dropped: %2").arg(QString::fromLatin1(kind), why));
}

void NatsTransport::changed()
{
    // A callback reports the state of its moment; the connection says how it
    // is now. Every connection, even one that replaced a loss not yet seen
    // here, is told: the server then asks the chat for its list again.
    const bool connected = m_nats->connection && natsConnection_Status(m_nats->connection) == NATS_CONN_STATUS_CONNECTED;
    if (!connected && !m_connected)
        return;
    m_connected = connected;
    if (connected)
        m_lastState.clear();
    emit connectionChanged(connected);
}

void NatsTransport::received(const QByteArray &subject, const QByteArray &data)
{
    std::visit(overloaded{
                   [](std::monostate) {},
                   [this](const cluster::Presence &presence) { emit presenceArrived(presence); },
                   [this](const cluster::Line &line) { emit lineArrived(line); },
                   [this](const cluster::Receipt &receipt) { emit receiptArrived(receipt); },
                   [this](const cluster::Inbound::Dropped &why) { dropped(why.kind, why.why); },
               },
               m_inbound.read(subject, data, QDateTime::currentMSecsSinceEpoch()));
}

} // namespace server
