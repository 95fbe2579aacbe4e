#pragma once

// What came out of a PulseAudio null sink, and when: parec records the
// sink's monitor in a process of its own, a thread reads it. For the
// benchmarks that play the real players into a sound server of their own.

#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Milliseconds between two of the recorder's moments.
inline double msSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - start).count();
}

// Waits with the event loop running, as the program would sit idle.
inline void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Records the null sink's monitor in 5 ms blocks through parec and keeps
// the moment of every sample above the noise floor (a null sink is digital
// silence).
class MonitorRecorder
{
public:
    static constexpr int rate = 44100;
    static constexpr int block = rate / 200;

    bool start(const QString &source)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return false;
        const QByteArray device = "--device=" + source.toUtf8();
        m_recorder = ::fork();
        if (m_recorder == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            ::execlp("parec", "parec", device.constData(), "--format=s16le", "--rate=44100", "--channels=1",
                     "--latency-msec=5", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_samples = pipeFds[0];
        if (m_recorder < 0) {
            std::printf("cannot start parec\n");
            return false;
        }
        m_thread = std::thread([this] { run(); });
        // The monitor delivers its first block a second or two after the
        // stream opens; a sound played before then would seem late.
        for (int waited = 0; !m_delivering && waited < 10000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_delivering)
            std::printf("parec delivered nothing from %s\n", qPrintable(source));
        return m_delivering;
    }

    ~MonitorRecorder()
    {
        if (m_recorder > 0) {
            ::kill(m_recorder, SIGTERM);
            ::waitpid(m_recorder, nullptr, 0);
        }
        if (m_thread.joinable())
            m_thread.join(); // the pipe has closed
        if (m_samples >= 0)
            ::close(m_samples);
    }

    // The first and last loud moments in [from, to), if any.
    std::pair<std::optional<std::chrono::steady_clock::time_point>, std::optional<std::chrono::steady_clock::time_point>> loudBetween(std::chrono::steady_clock::time_point from,
                                                                                              std::chrono::steady_clock::time_point to)
    {
        std::lock_guard lock(m_mutex);
        std::optional<std::chrono::steady_clock::time_point> first, last;
        for (const std::chrono::steady_clock::time_point t : m_loud) {
            if (t < from || t >= to)
                continue;
            if (!first)
                first = t;
            last = t;
        }
        return {first, last};
    }

    // Where each sound in [from, to) began: a loud moment after at least
    // `gap` of silence.
    std::vector<std::chrono::steady_clock::time_point> onsetsBetween(std::chrono::steady_clock::time_point from,
                                                                     std::chrono::steady_clock::time_point to,
                                                                     std::chrono::milliseconds gap)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::steady_clock::time_point> onsets;
        std::optional<std::chrono::steady_clock::time_point> previous;
        for (const auto t : m_loud) {
            if (t < from || t >= to)
                continue;
            if (!previous || t - *previous > gap)
                onsets.push_back(t);
            previous = t;
        }
        return onsets;
    }

private:
    void run()
    {
        int16_t samples[block];
        for (;;) {
            qsizetype got = 0;
            while (got < qsizetype(sizeof samples)) {
                const ssize_t n = ::read(m_samples, reinterpret_cast<char *>(samples) + got, sizeof samples - size_t(got));
                if (n <= 0)
                    return;
                got += n;
            }
            const std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
            m_delivering = true;
            // The block ends about now: sample i was captured that much
            // earlier than its end.
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < block; ++i) {
                if (std::abs(samples[i]) > 32)
                    m_loud.push_back(arrived - std::chrono::microseconds((block - i) * 1000000LL / rate));
            }
        }
    }

    pid_t m_recorder = -1;
    int m_samples = -1;
    std::thread m_thread;
    std::atomic<bool> m_delivering{false};
    std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_loud;
};

