#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace platform {

class MediaBackend;

// A media player bound to one sound or video file for the whole run.
//
// Playing starts from the current position, rewinding first when the
// previous play reached the end; a play while the file still plays changes
// nothing; a play the media system refuses is ignored without a message.
//
// The file is opened when the player is made: a file that cannot be opened
// throws Failure with the media system's description, so start-up can end
// before any window is shown. What plays it (a sample on the sound server,
// a video player) is made only by prepare() or the first play, which keeps
// it out of the first paint.
class MediaPlayer : public QObject
{
    Q_OBJECT
public:
    // programPath is a path as the program names it ("Data\\Global.wav").
    // A player with a display draws its video inside that widget.
    explicit MediaPlayer(const QString &programPath, QWidget *display = nullptr, QObject *parent = nullptr);
    ~MediaPlayer() override;

    // Throws the Failure a player of this file would throw when made, for a
    // window that is made later than start-up decides whether to go on.
    static void checkOpens(const QString &programPath);

    QString file() const { return m_programPath; }
    void play();
    bool isPlaying() const { return m_playing; }
    void prepare();

signals:
    // The file played to its end.
    void finished();

private:
    friend class RecordingMedia;
    void reachedEnd();
    void refused();

    QString m_programPath;
    QString m_path;
    QWidget *m_display;
    std::unique_ptr<MediaBackend> m_backend;
    bool m_unplayable = false; // the media module could not be loaded
    bool m_playing = false;
    bool m_atEnd = false;
};

// Records what the players start instead of playing it, the way
// RecordingMessageBoxes records boxes. Installed while it lives.
class RecordingMedia
{
public:
    struct Start
    {
        QString file;   // as the program names it
        bool rewound;   // started from the beginning after reaching the end
        bool operator==(const Start &) const = default;
    };

    RecordingMedia();
    ~RecordingMedia();
    RecordingMedia(const RecordingMedia &) = delete;
    RecordingMedia &operator=(const RecordingMedia &) = delete;

    QStringList files() const;
    // The media system reports that every player of this file reached its
    // end, or refused to play.
    void finish(const QString &file);
    void refuse(const QString &file);

    QList<Start> started;
    // Called for every start, after it was recorded.
    std::function<void(const Start &)> onStart;
};

} // namespace platform
