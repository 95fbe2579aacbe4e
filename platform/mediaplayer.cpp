#include "mediaplayer.h"

#include "failure.h"
#include "paths.h"

#include "mediabackend.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>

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

// Installed, the module sits beside the client in lib/vortenix; in the build
// tree each program finds it at <its folder>/../lib/vortenix.
CreateMediaBackend loadBackendModule()
{
    static const CreateMediaBackend create = [] {
        const QString programs = QCoreApplication::applicationDirPath();
        QString problem;
        for (const QString &path : {programs + QLatin1String("/vortenix-media"),
                                    programs + QLatin1String("/../lib/vortenix/vortenix-media")}) {
            QLibrary module(path);
            if (auto entry = reinterpret_cast<CreateMediaBackend>(module.resolve(createMediaBackendSymbol)))
                return entry;
            // Why a module that is there fails says more than "not found".
            if (problem.isEmpty() || QFileInfo::exists(path + QLatin1String(".so")))
                problem = module.errorString();
        }
        qWarning("vortenix: no media playback: %s", qPrintable(problem));
        return CreateMediaBackend{};
    }();
    return create;
}

} // namespace

void MediaPlayer::checkOpens(const QString &programPath)
{
    const QString problem = openProblem(runtimePath(programPath));
    if (!problem.isEmpty())
        throw Failure(QStringLiteral("Cannot open media file %1: %2").arg(programPath, problem));
}

MediaPlayer::MediaPlayer(const QString &programPath, QWidget *display, QObject *parent)
    : QObject(parent)
    , m_programPath(programPath)
    , m_path(runtimePath(programPath))
    , m_display(display)
{
    checkOpens(programPath);
    livePlayers().append(this);
}

MediaPlayer::~MediaPlayer()
{
    livePlayers().removeOne(this);
}

void MediaPlayer::prepare()
{
    if (m_backend || m_unplayable || recorder())
        return;
    const CreateMediaBackend create = loadBackendModule();
    if (!create) {
        m_unplayable = true;
        return;
    }
    m_backend.reset(create(this, QFileInfo(m_path).absoluteFilePath(), m_display,
                           MediaEvents{[this] { reachedEnd(); }, [this] { refused(); }}));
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
    if (m_backend)
        m_backend->start(rewind);
    else
        refused();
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
