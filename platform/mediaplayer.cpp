#include "mediaplayer.h"

#include "failure.h"
#include "paths.h"

#include <QAudioOutput>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace platform {
namespace {

RecordingMedia *&recorder()
{
    static RecordingMedia *current = nullptr;
    return current;
}

QList<MediaPlayer *> &livePlayers()
{
    static QList<MediaPlayer *> players;
    return players;
}

// What the media system says of a file it cannot open. A RIFF header of the
// right form is what opening a wave or video device needs to see; whether
// every frame decodes is only known while playing, and a refused play is
// ignored.
QString openProblem(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    const QByteArray head = file.read(12);
    const bool video = QFileInfo(path).suffix().compare(QLatin1String("avi"), Qt::CaseInsensitive) == 0;
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != (video ? "AVI " : "WAVE"))
        return video ? QStringLiteral("not an AVI video file") : QStringLiteral("not a WAVE audio file");
    return {};
}

void chooseBackend()
{
    // Qt 6.4's GStreamer back end plays silently on a machine without a
    // sound device; its FFmpeg back end has been seen to crash there.
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
}

} // namespace

class MediaPlayer::Backend
{
public:
    Backend(MediaPlayer *owner, const QString &path, QWidget *display)
    {
        chooseBackend();
        player = new QMediaPlayer(owner);
        if (display) {
            auto *video = new QVideoWidget(display);
            video->setAspectRatioMode(Qt::IgnoreAspectRatio);
            auto *layout = new QVBoxLayout(display);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(video);
            player->setVideoOutput(video);
        } else {
            audio = new QAudioOutput(owner);
            player->setAudioOutput(audio);
        }
        QObject::connect(player, &QMediaPlayer::mediaStatusChanged, owner, [owner](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia)
                owner->reachedEnd();
            else if (status == QMediaPlayer::InvalidMedia)
                owner->refused();
        });
        QObject::connect(player, &QMediaPlayer::errorOccurred, owner, [owner] { owner->refused(); });
        player->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    }

    void start(bool rewind)
    {
        if (rewind)
            player->setPosition(0);
        player->play();
    }

    QMediaPlayer *player = nullptr;
    QAudioOutput *audio = nullptr;
};

MediaPlayer::MediaPlayer(const QString &programPath, QWidget *display, QObject *parent)
    : QObject(parent)
    , m_programPath(programPath)
    , m_path(runtimePath(programPath))
    , m_display(display)
{
    const QString problem = openProblem(m_path);
    if (!problem.isEmpty())
        throw Failure(QStringLiteral("Cannot open media file %1: %2").arg(programPath, problem));
    livePlayers().append(this);
}

MediaPlayer::~MediaPlayer()
{
    livePlayers().removeOne(this);
}

void MediaPlayer::prepare()
{
    if (!m_backend && !recorder())
        m_backend = std::make_unique<Backend>(this, m_path, m_display);
}

void MediaPlayer::play()
{
    // A sound still playing is never restarted.
    if (m_playing)
        return;
    const bool rewind = m_atEnd;
    m_playing = true;
    m_atEnd = false;
    if (RecordingMedia *r = recorder()) {
        r->started.append({m_programPath, rewind});
        if (r->onStart)
            r->onStart(r->started.last());
        return;
    }
    prepare();
    m_backend->start(rewind);
}

void MediaPlayer::reachedEnd()
{
    m_playing = false;
    m_atEnd = true;
    emit finished();
}

void MediaPlayer::refused()
{
    m_playing = false;
}

RecordingMedia::RecordingMedia()
{
    recorder() = this;
}

RecordingMedia::~RecordingMedia()
{
    recorder() = nullptr;
}

QStringList RecordingMedia::files() const
{
    QStringList names;
    for (const Start &s : started)
        names.append(s.file);
    return names;
}

void RecordingMedia::finish(const QString &file)
{
    for (MediaPlayer *p : livePlayers()) {
        if (p->file() == file && p->isPlaying())
            p->reachedEnd();
    }
}

void RecordingMedia::refuse(const QString &file)
{
    for (MediaPlayer *p : livePlayers()) {
        if (p->file() == file)
            p->refused();
    }
}

} // namespace platform
