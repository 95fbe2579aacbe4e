#pragma once

#include <QString>

#include <functional>

class QObject;
class QWidget;

// The playing half of a media player. It lives in a module of its own,
// loaded when the first player is prepared: Qt Multimedia and the
// sound libraries it pulls in then stay out of start-up.
namespace platform {

class MediaBackend
{
public:
    virtual ~MediaBackend() = default;
    virtual void start(bool rewind) = 0;
};

struct MediaEvents
{
    std::function<void()> reachedEnd;
    std::function<void()> refused;
};

// The module's one entry point, found by this name.
using CreateMediaBackend = MediaBackend *(*)(QObject *owner, const QString &absolutePath, QWidget *display,
                                              MediaEvents events);
inline constexpr char createMediaBackendSymbol[] = "vortenix_create_media_backend";

} // namespace platform
