#pragma once

#include <QObject>
#include <QTimer>

namespace chat {

inline constexpr auto reconnectingLine = u"Связь с сервером потеряна, переподключение...";

// The pause before the attempt of that number (0 the first): about 1, 2, 4
// up to 30 s, moved by up to a quarter either way by `spread` (-1 to 1), so
// that an office's clients do not all come back in one instant after the
// server restarts.
int reconnectDelayMs(int attempt, double spread);

// Connects again after a connection the user did not end was lost: it asks
// for an attempt after a pause, and for another, after a longer one, each
// time an attempt fails, until one succeeds or the user decides.
class Reconnector : public QObject
{
    Q_OBJECT
public:
    explicit Reconnector(QObject *parent = nullptr);

    // The connection ended, or an attempt failed: another after a pause.
    // Said twice for one failure, the second changes nothing.
    void lost();
    // Connected again.
    void back();
    // The user chose Connect or Disconnect, or the program ends.
    void stop() { back(); }
    bool isTrying() const { return m_trying; }

signals:
    // Once, when the trying starts.
    void startedTrying();
    void attempt();

private:
    QTimer m_pause;
    int m_attempts = 0;
    bool m_trying = false;
};

} // namespace chat
