#pragma once

#include <time.h>

#include <QCoreApplication>
#include <QPoint>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/LiveMixer.h"

namespace qv::testing {

// What one gesture on a live mixer cost and what the device played meanwhile.
struct GestureRun {
    std::vector<float> left;  // the device's left channel over the gesture, 48 kHz
    double wallSeconds = 0;
    double uiCpuSeconds = 0;  // the calling (UI) thread's CPU time during the gesture
    int moves = 0;
};

inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Presses the left button on `widget` at `pointAt(0)`, moves the pointer to `pointAt(t)` every
// `interval` seconds of real time for `seconds`, and releases, while the mixer's virtual devices
// play in real time; records what `uid` played. Waits between moves cost no CPU time; the
// main queue moves along between them as the program's event loop would.
inline GestureRun dragLive(LiveMixer& mixer, QWidget* widget, const std::string& uid,
                           double seconds, const std::function<QPoint(double)>& pointAt,
                           double interval = 0.01) {
    GestureRun run;
    mixer.driver.stop();
    mixer.hardware.enableRecording(seconds + 1.0);
    mixer.driver.start();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    QTest::mousePress(widget, Qt::LeftButton, {}, pointAt(0));
    double t = 0;
    while (t < seconds) {
        QTest::mouseMove(widget, pointAt(t));
        ++run.moves;
        QCoreApplication::processEvents();
        mixer.queue.advance(interval);
        std::this_thread::sleep_until(start + std::chrono::duration<double>(t + interval));
        t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    QTest::mouseRelease(widget, Qt::LeftButton, {}, pointAt(seconds));
    QCoreApplication::processEvents();
    run.uiCpuSeconds = threadCpuSeconds() - cpuStart;
    run.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mixer.driver.stop();
    const DeviceID id = *mixer.hardware.deviceForUID(uid);
    run.left = mixer.hardware.recording(id)[0];
    run.left.resize(static_cast<std::size_t>(seconds * 48000));
    mixer.driver.start();
    return run;
}

// The largest error of the two-sample predictor of a pure tone (x[n] = 2cos(w)x[n−1] − x[n−2])
// from `from` on, and where it is: a slowly changing level leaves a tiny error, a step in level
// or a gap a large one.
struct Residual {
    double largest = 0;
    std::size_t at = 0;
};
inline Residual sineResidual(const std::vector<float>& x, double frequency, double rate,
                             std::size_t from = 2) {
    const double twoCos = 2 * std::cos(2 * M_PI * frequency / rate);
    Residual r;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < x.size(); ++i) {
        const double e = std::fabs(x[i] - twoCos * x[i - 1] + x[i - 2]);
        if (e > r.largest) {
            r.largest = e;
            r.at = i;
        }
    }
    return r;
}

}  // namespace qv::testing
