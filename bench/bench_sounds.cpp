// How soon a sound is heard after its event, for how long its player counts
// as playing, and what the players cost in resident memory. The real main
// window and autopilot play into a PulseAudio null sink of the benchmark's
// own; a thread records the sink's monitor and notes when sound came out.
//
//   bench_sounds [--no-animation] [idle seconds ...]      default: 0 20 120
//
// --no-animation leaves the animation unprepared, so the memory figures
// show the sounds' players with every library they load.
// Each idle period is waited with the event loop running, then every
// player is triggered in turn, the next once the previous has finished.

#include "arguments.h"
#include "shell/mainwindow.h"
#include "tools/autopilot.h"

#include "platform/messageboxes.h"
#include "platform/wavefile.h"

#include "monitorrecorder.h"
#include "soundserver.h"
#include "workdir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toDouble() * 4096 / (1024.0 * 1024.0);
}

// The length of a WAVE file's sound.
double lengthMs(const QString &programPath)
{
    QFile file(QString(programPath).replace(QLatin1String("Data\\"), QLatin1String("data/")));
    return file.open(QIODevice::ReadOnly) ? platform::waveMilliseconds(file.readAll()) : 0;
}

struct Play
{
    int idle;
    QString file;
    double length;  // ms; 0 for the animation
    double delay;   // ms from the event to the first sound; < 0: none heard
    double heard;   // ms from the first to the last sound
    double playing; // ms the player counted as playing
};

Play trigger(platform::MediaPlayer *player, MonitorRecorder &recorder, int idle)
{
    Play result{idle, player->file(), lengthMs(player->file()), -1, 0, 0};
    const Clock::time_point event = Clock::now();
    player->play();
    Clock::time_point ended = Clock::now();
    QElapsedTimer waited;
    waited.start();
    while (player->isPlaying() && waited.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        ended = Clock::now();
    }
    result.playing = msSince(event, ended);
    // Whatever the sink still holds comes out within a moment.
    waitMs(400);
    const auto [first, last] = recorder.loudBetween(event, Clock::now());
    if (first) {
        result.delay = msSince(event, *first);
        result.heard = msSince(*first, *last);
    }
    return result;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(std::ceil(p * double(values.size())) - 1)];
}

} // namespace

int main(int argc, char *argv[])
{
    constexpr char usage[] = "usage: bench_sounds [--no-animation] [idle seconds...]\n";
    if (const int status = bench::checkArguments(argc, argv, usage, {"--no-animation"}); status >= 0)
        return status;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<int> idles;
    bool withAnimation = true;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--no-animation")
            withAnimation = false;
        else
            idles.push_back(std::atoi(argv[i]));
    }
    if (idles.empty())
        idles = {0, 20, 120};

    // Always a sound server of our own: a null sink that nothing else
    // plays into, whatever the desktop runs.
    NullSinkSoundServer sound;
    if (!sound.problem().isEmpty()) {
        std::printf("no sound server for the benchmark: %s\n", qPrintable(sound.problem()));
        return 1;
    }
    std::printf("started pulseaudio with a null sink at %s\n", qPrintable(sound.address()));
    MonitorRecorder recorder;
    if (!recorder.start(NullSinkSoundServer::monitorSource()))
        return 1;

    WorkDir dir;
    platform::RecordingMessageBoxes boxes; // the reminder's box is not shown
    const double bare = residentMb();
    TForm1 main;
    TForm13 autopilot;
    const double windows = residentMb();
    if (withAnimation) {
        main.mp->prepare();
        waitMs(1000);
    }
    const double animation = residentMb();
    QList<platform::MediaPlayer *> sounds = {main.mp1, main.mp2,     main.mp3,     main.mp4,    main.mp5,
                                             main.mp6, main.type1,   autopilot.mp2, autopilot.mp3, autopilot.mp4};
    QElapsedTimer preparing;
    preparing.start();
    for (platform::MediaPlayer *player : sounds)
        player->prepare();
    const qint64 prepareMs = preparing.elapsed();
    waitMs(1000);
    const double prepared = residentMb();
    // A shown window prepares its players itself, the animation among them.
    if (withAnimation) {
        main.show();
        waitMs(1000);
    }

    std::vector<Play> plays;
    double animationPlayed = 0;
    double soundsPlayed = 0;
    std::printf("\n%6s  %-22s %8s %9s %9s %11s\n", "idle s", "file", "length", "delay ms", "heard ms", "playing ms");
    for (int idle : idles) {
        waitMs(idle * 1000);
        for (platform::MediaPlayer *player : withAnimation ? QList<platform::MediaPlayer *>{main.mp} + sounds : sounds) {
            const Play p = trigger(player, recorder, idle);
            plays.push_back(p);
            std::printf("%6d  %-22s %8.0f %9s %9.0f %11.0f\n", p.idle, qPrintable(p.file), p.length,
                        p.delay < 0 ? "-" : qPrintable(QString::number(p.delay, 'f', 0)), p.heard, p.playing);
            std::fflush(stdout);
            if (plays.size() == 1)
                animationPlayed = withAnimation ? residentMb() : prepared;
        }
        if (soundsPlayed == 0)
            soundsPlayed = residentMb();
    }

    std::vector<double> delays;
    double worstOverrun = 0;
    int silent = 0;
    for (const Play &p : plays) {
        if (p.length == 0)
            continue; // the animation has no sound
        if (p.delay < 0)
            ++silent;
        else
            delays.push_back(p.delay);
        worstOverrun = std::max(worstOverrun, p.playing - p.length);
    }
    std::printf("\nsounds: %zu plays, %d not heard; delay p50 %.0f ms, p99 %.0f ms, max %.0f ms (goal p99 <= 50)\n",
                delays.size() + silent, silent, percentile(delays, 0.5), percentile(delays, 0.99),
                percentile(delays, 1.0));
    std::printf("playing time beyond the sound's length: at most %.0f ms (goal <= 100)\n", worstOverrun);
    std::printf("preparing the ten sounds took %lld ms on the event loop's thread\n", qlonglong(prepareMs));
    // The animation is prepared and played first, so what the sounds add
    // is what grows while they are prepared and while they first play.
    std::printf("resident MB: bare %.1f, windows made %.1f; animation prepared +%.1f, played +%.1f; "
                "ten sounds prepared +%.1f, played +%.1f: the sounds' players %.1f MB in all\n",
                bare, windows, animation - windows, animationPlayed - prepared, prepared - animation,
                soundsPlayed - animationPlayed, (prepared - animation) + (soundsPlayed - animationPlayed));
    return 0;
}
