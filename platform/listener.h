#pragma once

#include <QtGlobal>

namespace platform {

// Qt listens with a queue of 50 pending connections; this sets the queue a
// listener was designed with. Called right after a successful listen.
void setListenBacklog(qintptr descriptor, int backlog);

} // namespace platform
