#include "videobackend.h"

#include <QMediaPlayer>
#include <QPainter>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWidget>

namespace platform::media {
namespace {

int clampedByte(int value)
{
    return value < 0 ? 0 : value > 255 ? 255 : value;
}

// BT.601, limited range, as a decoder of Motion JPEG and most video gives.
QRgb rgbFromYuv(int y, int u, int v)
{
    const int c = (y - 16) * 298;
    const int d = u - 128;
    const int e = v - 128;
    return qRgb(clampedByte((c + 409 * e + 128) >> 8), clampedByte((c - 100 * d - 208 * e + 128) >> 8),
                clampedByte((c + 516 * d + 128) >> 8));
}

// A frame as a picture, converted here for the formats a software decoder
// hands over. QVideoFrame::toImage would do it too, but through an OpenGL
// context of its own, and making one is what stalled the first keys after
// start for most of a second.
QImage pictureOf(QVideoFrame frame)
{
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    const int width = frame.width();
    const int height = frame.height();
    const QVideoFrameFormat::PixelFormat format = frame.pixelFormat();
    QImage picture;
    const QImage::Format direct = QVideoFrameFormat::imageFormatFromPixelFormat(format);
    if (direct != QImage::Format_Invalid) {
        picture = QImage(frame.bits(0), width, height, frame.bytesPerLine(0), direct).copy();
    } else if (format == QVideoFrameFormat::Format_YUV420P || format == QVideoFrameFormat::Format_YV12
               || format == QVideoFrameFormat::Format_YUV422P || format == QVideoFrameFormat::Format_NV12
               || format == QVideoFrameFormat::Format_NV21) {
        const bool semiPlanar = format == QVideoFrameFormat::Format_NV12 || format == QVideoFrameFormat::Format_NV21;
        const bool swapped = format == QVideoFrameFormat::Format_YV12 || format == QVideoFrameFormat::Format_NV21;
        const int chromaRows = format == QVideoFrameFormat::Format_YUV422P ? 1 : 2;
        picture = QImage(width, height, QImage::Format_RGB32);
        for (int row = 0; row < height; ++row) {
            const uchar *luma = frame.bits(0) + row * frame.bytesPerLine(0);
            const int chromaRow = row / chromaRows;
            auto *out = reinterpret_cast<QRgb *>(picture.scanLine(row));
            for (int x = 0; x < width; ++x) {
                int u;
                int v;
                if (semiPlanar) {
                    const uchar *pair = frame.bits(1) + chromaRow * frame.bytesPerLine(1) + (x / 2) * 2;
                    u = pair[0];
                    v = pair[1];
                } else {
                    u = frame.bits(1)[chromaRow * frame.bytesPerLine(1) + x / 2];
                    v = frame.bits(2)[chromaRow * frame.bytesPerLine(2) + x / 2];
                }
                if (swapped)
                    std::swap(u, v);
                out[x] = rgbFromYuv(luma[x], u, v);
            }
        }
    }
    frame.unmap();
    if (picture.isNull())
        picture = frame.toImage(); // a format of another kind: Qt's own way
    return picture;
}

// The animation's frames, stretched over the display area.
class FrameView : public QWidget
{
public:
    explicit FrameView(QWidget *display)
        : QWidget(display)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(display->rect());
    }

    void showFrame(const QVideoFrame &frame)
    {
        if (!isVisible())
            return;
        const QImage picture = pictureOf(frame);
        if (picture.isNull())
            return;
        m_picture = picture;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (m_picture.isNull())
            painter.fillRect(rect(), Qt::black);
        else
            painter.drawImage(rect(), m_picture);
    }

private:
    QImage m_picture;
};

class VideoBackend : public MediaBackend
{
public:
    VideoBackend(QObject *owner, const QString &path, QWidget *display, MediaEvents events)
        : m_player(new QMediaPlayer(owner))
        , m_sink(new QVideoSink(owner))
        , m_view(new FrameView(display))
    {
        // The display area stays the colour of its panel until the first
        // play.
        m_view->hide();
        // No audio output: the animation is silent, and a player without
        // one never opens a stream on the sound server.
        m_player->setVideoSink(m_sink);
        QObject::connect(m_sink, &QVideoSink::videoFrameChanged, m_view, &FrameView::showFrame);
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
        m_view->setGeometry(m_view->parentWidget()->rect());
        m_view->show();
        if (rewind)
            m_player->setPosition(0);
        m_player->play();
    }

private:
    QMediaPlayer *m_player; // owned by the player's QObject
    QVideoSink *m_sink;     // likewise
    FrameView *m_view;      // owned by the display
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
