#pragma once

#include "platform/mediabackend.h"

// The activity animation: a Qt Multimedia player drawing into a widget.
namespace platform::media {

MediaBackend *createVideoBackend(QObject *owner, const QString &path, QWidget *display, MediaEvents events);

} // namespace platform::media
