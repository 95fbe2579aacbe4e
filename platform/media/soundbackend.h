#pragma once

#include "platform/mediabackend.h"

// Short sounds played by the desktop's sound server from its sample cache.
// Every sound shares one connection to the server; each file is uploaded
// once when its player is prepared, so a play is one request to the server
// and starts at once however long the program was idle.
namespace platform::media {

MediaBackend *createSoundBackend(QObject *owner, const QString &path, MediaEvents events);

} // namespace platform::media
