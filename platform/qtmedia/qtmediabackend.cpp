// The media module: plays through Qt Multimedia. Loaded by the media player
// when the first pipeline is built.

#include "platform/mediabackend.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace {

class QtMediaBackend : public platform::MediaBackend
{
public:
    QtMediaBackend(QObject *owner, const QString &path, QWidget *display, platform::MediaEvents events)
        : m_player(new QMediaPlayer(owner))
    {
        if (display) {
            m_video = new QVideoWidget(display);
            m_video->setAspectRatioMode(Qt::IgnoreAspectRatio);
            auto *layout = new QVBoxLayout(display);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(m_video);
            m_video->hide();
            m_player->setVideoOutput(m_video);
        } else {
            m_player->setAudioOutput(new QAudioOutput(owner));
        }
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
        if (m_video)
            m_video->show();
        if (rewind)
            m_player->setPosition(0);
        m_player->play();
    }

private:
    QMediaPlayer *m_player; // owned by the player's QObject
    QVideoWidget *m_video = nullptr; // owned by the display
};

} // namespace

extern "C" Q_DECL_EXPORT platform::MediaBackend *vortenix_create_media_backend(QObject *owner, const QString &path,
                                                                                QWidget *display,
                                                                                platform::MediaEvents events)
{
    // Qt 6.4's GStreamer back end plays silently on a machine without a
    // sound device; its FFmpeg back end has been seen to crash there.
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    return new QtMediaBackend(owner, path, display, std::move(events));
}
