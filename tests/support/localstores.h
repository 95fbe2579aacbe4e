#pragma once

#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"

#include <QString>

// A server's nick bindings and the lines kept beside them, in one SQLite
// file, opened as the server opens them. `problem` says why not, if not.
struct LocalStores
{
    explicit LocalStores(const QString &file, int expiryDays = 365) : bindings(expiryDays), mailboxes(bindings)
    {
        opened = bindings.open(file, &problem) && mailboxes.prepare(&problem);
    }

    server::SqliteNickBindings bindings;
    server::SqliteMailboxes mailboxes;
    bool opened = false;
    QString problem;
};
