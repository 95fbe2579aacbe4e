// How soon the first keys typed after start show in the input line and are
// heard: the real main window, with the typing sound on, plays into a
// PulseAudio null sink of the benchmark's own. Each key is pressed at a
// moment fixed in advance and waits in the queue, as a key from the X
// server does, while the program is busy; its delay counts from that
// moment. Run it on a display (xvfb-run) to see the animation's real video
// output:
//
//   xvfb-run -a bench_firstkeys [idle seconds]      default: 2
//
// One start a run: what the first play leaves behind lasts for the process.

#include "arguments.h"
#include "shell/mainwindow.h"
#include "shell/sounddialog.h"

#include "platform/messageboxes.h"

#include "monitorrecorder.h"
#include "soundserver.h"
#include "workdir.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// When each character first showed: the line's first paint once its text
// was that long.
class ShownWatcher : public QObject
{
public:
    explicit ShownWatcher(QLineEdit *line)
        : m_line(line)
    {
        line->installEventFilter(this);
    }
    std::vector<Clock::time_point> shown; // by the text's length, less one

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            while (shown.size() < size_t(m_line->text().size()))
                shown.push_back(Clock::now());
        return false;
    }

private:
    QLineEdit *m_line;
};

constexpr int keyCount = 10;
constexpr int keyGapMs = 150;

struct Key
{
    Clock::time_point pressed; // when the user pressed it
    double shownMs = -1;
    double heardMs = -1;
};

} // namespace

int main(int argc, char *argv[])
{
    if (const int status = bench::checkArguments(argc, argv, "usage: bench_firstkeys [idle seconds]\n", {}); status >= 0)
        return status;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int idle = argc > 1 ? std::atoi(argv[1]) : 2;
    QApplication app(argc, argv);

    NullSinkSoundServer sound;
    if (!sound.problem().isEmpty()) {
        std::printf("no sound server for the benchmark: %s\n", qPrintable(sound.problem()));
        return 1;
    }
    MonitorRecorder recorder;
    if (!recorder.start(NullSinkSoundServer::monitorSource()))
        return 1;

    std::printf("%6s  %4s  %12s  %12s\n", "idle s", "key", "shown ms", "heard ms");
    double worst = 0;
    int lost = 0;
    {
        WorkDir dir;
        platform::RecordingMessageBoxes boxes;
        TForm1 main;
        TForm7 sounds;
        main.bindSoundDialog(&sounds);
        sounds.vvod->setChecked(true);
        ShownWatcher watcher(main.Edit1);
        main.show();
        main.Edit1->setFocus();
        waitMs(idle * 1000);

        std::vector<Key> keys(keyCount);
        const Clock::time_point first = Clock::now() + std::chrono::milliseconds(50);
        for (int i = 0; i < keyCount; ++i) {
            keys[size_t(i)].pressed = first + std::chrono::milliseconds(i * keyGapMs);
            // The key waits from its moment on, whatever the program is doing.
            const int due = int(msSince(Clock::now(), keys[size_t(i)].pressed));
            const QChar letter = QLatin1Char(char('a' + i));
            QTimer::singleShot(std::max(0, due), Qt::PreciseTimer, main.Edit1, [&main, letter] {
                QCoreApplication::postEvent(main.Edit1, new QKeyEvent(QEvent::KeyPress, Qt::Key_A + (letter.unicode() - 'a'),
                                                                      Qt::NoModifier, QString(letter)));
                QCoreApplication::postEvent(main.Edit1, new QKeyEvent(QEvent::KeyRelease, Qt::Key_A + (letter.unicode() - 'a'),
                                                                      Qt::NoModifier, QString(letter)));
            });
        }
        waitMs(keyCount * keyGapMs + 1500);

        // Each typing sound is a short burst; a key's is the first burst not
        // taken by an earlier key that begins after it was pressed, give or
        // take the recorder's 5 ms blocks.
        const auto onsets = recorder.onsetsBetween(keys.front().pressed, Clock::now(), std::chrono::milliseconds(40));
        size_t next = 0;
        for (int i = 0; i < keyCount; ++i) {
            Key &key = keys[size_t(i)];
            if (size_t(i) < watcher.shown.size())
                key.shownMs = msSince(key.pressed, watcher.shown[size_t(i)]);
            while (next < onsets.size() && onsets[next] < key.pressed - std::chrono::milliseconds(10))
                ++next;
            if (next < onsets.size())
                key.heardMs = std::max(0.0, msSince(key.pressed, onsets[next++]));
            else
                ++lost;
            worst = std::max({worst, key.shownMs, key.heardMs});
            if (i == 0 || i == 1 || i == keyCount - 1 || qEnvironmentVariableIsSet("ALLKEYS"))
                std::printf("%6d  %4d  %12.0f  %12s\n", idle, i + 1, key.shownMs,
                            key.heardMs < 0 ? "lost" : qPrintable(QString::number(key.heardMs, 'f', 0)));
        }
        std::fflush(stdout);
    }
    std::printf("worst %.0f ms from a key to its character or its sound; %d typing sounds lost (goal <= 50 ms, none "
                "lost)\n",
                worst, lost);
    return 0;
}
