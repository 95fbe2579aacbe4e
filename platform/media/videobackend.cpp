#include "videobackend.h"

#include <QMediaPlayer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace platform::media {
namespace {

class VideoBackend : public MediaBackend
{
public:
    VideoBackend(QObject *owner, const QString &path, QWidget *display, MediaEvents events)
        : m_player(new QMediaPlayer(owner))
        , m_video(new QVideoWidget(display))
    {
        m_video->setAspectRatioMode(Qt::IgnoreAspectRatio);
        auto *layout = new QVBoxLayout(display);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_video);
        m_video->hide();
        // No audio output: the animation is silent, and a player without
        // one never opens a stream on the sound server.
        m_player->setVideoOutput(m_video);
        QObject::connect(m_player, &QMediaPlayer::mediaStatusChanged, owner,
                         [events](QMediaPlayer::MediaStatus status) {
                             if (status == QMediaPlayer::EndOfMedia)
                                 events.reachedEnd();
                             else if (status == QMediaPlayer::InvalidMedia)
                                 events.refused();
                         });
        QObject::connect(m_player, &QMediaPlayer::errorOccurred, owner, [events] { events.refused(); });
        m_player->setSource(QUrl::fromLocalFile(path));
    }

    void start(bool rewind) override
    {
        // The video area stays the colour of its panel until the first
        // play: before any frame a video widget is black.
        m_video->show();
        if (rewind)
            m_player->setPosition(0);
        m_player->play();
    }

private:
    QMediaPlayer *m_player; // owned by the player's QObject
    QVideoWidget *m_video;  // owned by the display
};

} // namespace

MediaBackend *createVideoBackend(QObject *owner, const QString &path, QWidget *display, MediaEvents events)
{
    // Qt 6.4's GStreamer back end works on a machine without a sound
    // device; its FFmpeg back end has been seen to crash there.
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    return new VideoBackend(owner, path, display, std::move(events));
}

} // namespace platform::media
