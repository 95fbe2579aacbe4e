// The media module, loaded by the media player when the first one is
// prepared: the animation plays through Qt Multimedia, the short sounds
// through the sound server's sample cache.

#include "soundbackend.h"
#include "videobackend.h"

extern "C" Q_DECL_EXPORT platform::MediaBackend *vortenix_create_media_backend(QObject *owner, const QString &path,
                                                                                QWidget *display,
                                                                                platform::MediaEvents events)
{
    if (display)
        return platform::media::createVideoBackend(owner, path, display, std::move(events));
    return platform::media::createSoundBackend(owner, path, std::move(events));
}
