// The UI thread's cost of a gesture: five seconds of pointer moves on a bus fader, then on an
// equaliser bar, over virtual devices that play a tone in real time (as the live drag tests do).
// Prints the UI thread's CPU time over the gesture as a share of one core. A measurement, not a
// test: run it on a quiet machine (build/bench/quorvanta_ui_cost).

#include <QApplication>

#include <cstdio>

#include "Views/Components/VerticalFader.h"
#include "Views/EQ11BandView.h"
#include "Views/EQSection.h"
#include "Views/InputChannelStrip.h"
#include "Views/OutputBusStrip.h"
#include "tests/Support/LiveGesture.h"

namespace {

using namespace qv;

void report(const char* what, const testing::GestureRun& run) {
    std::printf("%-28s %5d moves in %.2f s: UI thread %.3f s CPU = %.1f %% of one core\n", what,
                run.moves, run.wallSeconds, run.uiCpuSeconds,
                100.0 * run.uiCpuSeconds / run.wallSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    VirtualSetup setup;
    setup.devices.push_back(testing::virtualOutput("speakers"));
    VirtualDeviceSpec line;
    line.uid = "line";
    line.name = "Line";
    line.input = VirtualInputSpec{2, Signal::sine(1000, -6)};
    setup.devices.push_back(line);
    testing::LiveMixer mixer(setup);
    auto channel = mixer.engine->addInputChannel();
    mixer.engine->setInputSource(channel, mixer.engine->availableInputDevices.get().front());
    channel->eqType = EQType::bands11;
    channel->eqEnabled = true;
    mixer.engine->updateChannelEQ(channel);
    mixer.run(0.5);

    OutputBusStrip busStrip(*mixer.engine, mixer.engine->outputBusses.get().front());
    busStrip.resize(busStrip.sizeHint());
    busStrip.show();
    InputChannelStrip channelStrip(*mixer.engine, channel);
    channelStrip.resize(channelStrip.sizeHint());
    channelStrip.show();
    QCoreApplication::processEvents();

    auto wave = [](double t) { return 0.5 - 0.5 * std::cos(2 * M_PI * t / 2.5); };
    VerticalFader* fader = busStrip.fader();
    const double top = fader->knobTop(3.0f) + 18;
    const double bottom = fader->knobTop(-30.0f) + 18;
    const auto faderRun = testing::dragLive(mixer, fader, "speakers", 5.0, [&](double t) {
        return QPoint(static_cast<int>(VerticalFader::kColumnX + 16),
                      static_cast<int>(std::lround(top + (bottom - top) * wave(t))));
    });
    report("bus fader, 5 s drag", faderRun);

    EQBandsEditor* bars = channelStrip.eqSection()->bandsEditor();
    const QRectF bar = bars->barRect(5);
    const auto barRun = testing::dragLive(mixer, bars, "speakers", 5.0, [&](double t) {
        return QPoint(static_cast<int>(bar.center().x()),
                      static_cast<int>(std::lround(bar.top() + 1 + (bar.height() - 2) * wave(t))));
    });
    report("equaliser bar, 5 s drag", barRun);
    return 0;
}
