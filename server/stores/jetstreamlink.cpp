/*
 * Connects once, on construction, and holds on to the reason if that fails, since no later call
 * tries again. Each context() call checks the connection anew and creates the JetStream context
 * when first needed.
 */
#include "server/stores/jetstreamlink.h"

#include <nats/nats.h>

namespace server {

JetStreamLink::JetStreamLink(const NatsTransport::Settings &link)
{
    QString problem;
    if (!NatsTransport::connectAside(link, &m_connection, &problem))
        m_problem = problem;
}

JetStreamLink::~JetStreamLink()
{
    // The context was made from the connection, so it goes first.
    if (m_js)
        jsCtx_Destroy(m_js);
    if (m_connection) {
        natsConnection_Close(m_connection);
        natsConnection_Destroy(m_connection);
    }
}

jsCtx *JetStreamLink::context(QString *problem)
{
    const auto unreachable = [&](const QString &why) -> jsCtx * {
        if (problem)
            *problem = why;
        return nullptr;
    };
    if (!m_connection)
        return unreachable(m_problem);
    if (natsConnection_Status(m_connection) != NATS_CONN_STATUS_CONNECTED)
        return unreachable(QStringLiteral("NATS cannot be reached"));
    if (!m_js) {
        jsOptions options;
        jsOptions_Init(&options);
        // Milliseconds a JetStream request may wait for its answer.
        options.Wait = 1500;
        if (natsConnection_JetStream(&m_js, m_connection, &options) != NATS_OK) {
            // Left null, so the next call tries again.
            m_js = nullptr;
            return unreachable(QStringLiteral("no JetStream"));
        }
    }
    return m_js;
}

QString JetStreamLink::lastError(int status) const
{
    const char *text = nullptr;
    if (m_connection)
        natsConnection_GetLastError(m_connection, &text);
    // Without a connection, or with an empty error text, the status's own wording is used.
    return QString::fromUtf8(text && *text ? text : natsStatus_GetText(natsStatus(status)));
}

} // namespace server
