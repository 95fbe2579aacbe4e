#pragma once

#include "server/stores/historystore.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"

#include <QString>

// A server's nick bindings, the lines kept beside them and the room's
// history, in one SQLite file, opened as the server opens them. `problem`
// says why not, if not.
struct LocalStores
{
    explicit LocalStores(const QString &file, int expiryDays = 365)
        : bindings(expiryDays), mailboxes(bindings), history(bindings)
    {
        opened = bindings.open(file, &problem) && mailboxes.prepare(&problem) && history.prepare(&problem);
    }

    server::SqliteNickBindings bindings;
    server::SqliteMailboxes mailboxes;
    server::SqliteHistoryStore history;
    bool opened = false;
    QString problem;
};
