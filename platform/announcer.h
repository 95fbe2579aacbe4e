#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QWidget;

namespace platform {

// Says a short text to the screen reader wherever the keyboard focus is.
// A screen reader speaks inserted text only in the object that has the
// focus, so a line that lands in the transcript while the user types is not
// heard. What it does speak whatever the focus is, is a notification that
// shows: the announcer is a few hidden notifications in the window, each
// named by what it says. Orca queues what they say after what it is
// saying.
class Announcer : public QObject
{
public:
    explicit Announcer(QWidget *window);

    void say(const QString &text);

private:
    // The reader asks for the name after the event, maybe after the next
    // one: each text waits in a spot of its own until the ring comes round.
    QList<QWidget *> m_spots;
    qsizetype m_next = 0;
};

} // namespace platform
