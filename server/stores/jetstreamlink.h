#pragma once

#include "server/cluster/natstransport.h"

#include <QString>

struct __natsConnection;
struct __jsCtx;

namespace server {

// The stores' own NATS connection beside the chat's transport, and its
// JetStream context, shared by the chat's nick bindings and its kept
// lines: both are asked on the one store thread, so one connection serves
// them, and one guard says whether JetStream may be asked now.
class JetStreamLink
{
public:
    explicit JetStreamLink(const NatsTransport::Settings &link);
    ~JetStreamLink();
    JetStreamLink(const JetStreamLink &) = delete;
    JetStreamLink &operator=(const JetStreamLink &) = delete;

    // The context to ask JetStream through, or nothing and why: the
    // connection could not be made, or is lost for now.
    __jsCtx *context(QString *problem = nullptr);
    // What NATS said of the last failure, in its words, or the status's.
    QString lastError(int status) const;

private:
    __natsConnection *m_connection = nullptr;
    __jsCtx *m_js = nullptr;
    QString m_problem;
};

} // namespace server
