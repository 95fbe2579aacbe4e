#pragma once

// One chat server over one state file, with a TLS key of its own, made
// again as a restart would; its stores asked on their own thread, as the
// program asks them.

#include "server/chatserver.h"

#include "localstores.h"
#include "rawpeers.h"

#include <QProcess>
#include <QtGlobal>

#include <memory>

// Made once for a test program: a key each, as users made theirs long ago.
inline const wire::TlsIdentity &serverKey()
{
    static const wire::TlsIdentity key = madeIdentity();
    return key;
}
inline const wire::TlsIdentity &aliceKey()
{
    static const wire::TlsIdentity key = madeIdentity();
    return key;
}

struct StoredServer
{
    enum class History { Off, Kept };
    explicit StoredServer(const QString &file, const server::ChatServer::Options &options = {},
                          History history = History::Off)
        : stores(file)
    {
        if (!stores.opened)
            qFatal("no store: %s", qPrintable(stores.problem));
        chat = std::make_unique<server::ChatServer>(options);
        chat->setNickBindings(&stores.bindings, true, &stores.mailboxes,
                              history == History::Kept ? &stores.history : nullptr);
        if (!chat->setTlsIdentity(serverKey().key, serverKey().certificate) || !chat->listen(QHostAddress::LocalHost, 0)
            || !chat->listenTls(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
    }
    ~StoredServer() { chat.reset(); }

    LocalStores stores;
    std::unique_ptr<server::ChatServer> chat;
};

#ifdef VORTENIX_SERVER
// An administration command of the built server on `stateDir`: its exit
// status (-1 when it hangs), and all it printed in `out`.
inline int administer(const QString &stateDir, const QStringList &arguments, QByteArray *out)
{
    QProcess program;
    program.start(QStringLiteral(VORTENIX_SERVER), QStringList{"--state-dir", stateDir} + arguments);
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished();
        return -1;
    }
    *out = program.readAllStandardOutput() + program.readAllStandardError();
    return program.exitCode();
}
#endif
