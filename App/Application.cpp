#include "App/Application.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "App/CommandLine.h"
#include "App/LiveStatistics.h"
#include "App/MainWindow.h"
#include "App/QuorvantaApp.h"
#include "App/RemoteCommands.h"
#include "App/SingleInstance.h"
#include "Audio/DeviceCatalog.h"
#include "Audio/MultiOutputEngine.h"
#include "Audio/Platform/AudioFormat.h"
#include "Audio/Platform/Pulse/PulseAudioHardware.h"
#include "Audio/Platform/Pulse/PulseCaptureService.h"
#include "Audio/Platform/Virtual/DevicesFile.h"
#include "Audio/Platform/Virtual/VirtualAudioHardware.h"
#include "Audio/Platform/Virtual/VirtualCaptureService.h"
#include "Audio/Platform/Virtual/VirtualDriver.h"
#include "Foundation/Log.h"
#include "Foundation/Qt/QtMainQueue.h"
#include "Foundation/Qt/QtSettingsStore.h"
#include "Foundation/Version.h"
#include "Foundation/VirtualMainQueue.h"
#include "Models/PresetManager.h"
#include "Updates/UpdateChecker.h"
#include "Views/ContentView.h"
#include "Views/ControlGallery.h"

namespace qv {
namespace {

constexpr int kExitFileProblem = 1;
constexpr int kExitUsage = 2;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// Loads the devices file, or the built-in set when none is given. Prints the reason and
// returns nothing when the file is refused.
std::optional<VirtualSetup> loadSetup(const CommandLineOptions& options) {
    if (!options.devicesFile) {
        return builtinVirtualSetup();
    }
    std::string error;
    auto setup = loadDevicesFile(*options.devicesFile, &error);
    if (!setup) {
        std::cerr << "quorvanta: " << error << "\n";
    }
    return setup;
}

// The devices the mixer plays on: the sound server's, or virtual ones (a devices file, or the
// built-in set when no server answers).
struct Backend {
    std::unique_ptr<PulseAudioHardware> pulse;
    std::unique_ptr<PulseCaptureService> pulseCapture;
    std::unique_ptr<VirtualAudioHardware> virtualHardware;
    std::unique_ptr<VirtualCaptureService> virtualCapture;

    AudioHardware& hardware() {
        return pulse ? static_cast<AudioHardware&>(*pulse) : *virtualHardware;
    }
    CaptureService& capture() {
        return pulseCapture ? static_cast<CaptureService&>(*pulseCapture) : *virtualCapture;
    }
};

// Without a devices file the sound server is used when one answers. False (reason printed)
// when the devices file is refused.
bool openBackend(const CommandLineOptions& options, MainQueue& queue, Backend* backend) {
    if (!options.devicesFile) {
        std::string error;
        backend->pulse = PulseAudioHardware::connect(queue, &error);
        if (backend->pulse) {
            backend->pulseCapture = std::make_unique<PulseCaptureService>(queue);
            return true;
        }
        Log::line("⚠️ No sound server reachable - using built-in virtual devices");
    }
    auto setup = loadSetup(options);
    if (!setup) {
        return false;
    }
    backend->virtualHardware = std::make_unique<VirtualAudioHardware>(queue, *setup);
    backend->virtualCapture =
        std::make_unique<VirtualCaptureService>(queue, *setup, *backend->virtualHardware);
    return true;
}

// Reads the preset named by --preset before anything starts. Prints the reason and returns
// false when the file cannot be read or decoded.
bool readPresetOption(const CommandLineOptions& options, std::optional<MixerPreset>* preset) {
    if (!options.presetFile) {
        return true;
    }
    MemorySettingsStore scratch;  // --preset does not change the remembered preset
    NoFilePanels panels;
    LogCapture quiet;
    PresetManager manager(scratch, panels, "");
    *preset = manager.loadPreset(*options.presetFile);
    if (!*preset) {
        const auto lines = quiet.lines();
        std::cerr << "quorvanta: "
                  << (lines.empty() ? "cannot load " + *options.presetFile : lines.back()) << "\n";
        return false;
    }
    return true;
}

// Captures the mixer and saves it where --save-preset says. Prints the reason on failure.
bool savePresetOption(const CommandLineOptions& options, MultiOutputEngine& engine,
                      SettingsStore& settings) {
    if (!options.savePresetFile) {
        return true;
    }
    NoFilePanels panels;
    PresetManager manager(settings, panels, "");
    const std::string name = std::filesystem::path(*options.savePresetFile).stem().string();
    if (!manager.savePreset(engine.createPreset(name), *options.savePresetFile)) {
        std::cerr << "quorvanta: could not save " << *options.savePresetFile << "\n";
        return false;
    }
    return true;
}

std::string rateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", rate);
    return text;
}

// The mixer on virtual devices in virtual time, with settings kept in memory: for listing
// devices and for render mode.
struct OfflineMixer {
    explicit OfflineMixer(const VirtualSetup& setup)
        : hardware(queue, setup),
          capture(queue, setup, hardware),
          engine(MultiOutputEngine::create({queue, settings, hardware, capture})) {}
    ~OfflineMixer() { engine.reset(); }

    VirtualMainQueue queue;
    MemorySettingsStore settings;
    VirtualAudioHardware hardware;
    VirtualCaptureService capture;
    std::shared_ptr<MultiOutputEngine> engine;
};

void printDevice(const char* direction, DeviceID id, const std::string& uid,
                 const std::string& name, const std::string& transport, double rate, int channels) {
    std::cout << direction << '\t' << id << '\t' << uid << '\t' << name << '\t' << transport << '\t'
              << rateText(rate) << '\t' << channels << " ch\n";
}

int listDevices(const CommandLineOptions& options) {
    VirtualMainQueue queue;
    Backend backend;
    if (!openBackend(options, queue, &backend)) {
        return kExitFileProblem;
    }
    const DeviceCatalog catalog(backend.hardware(), queue);
    for (const auto& d : catalog.getOutputDevices()) {
        printDevice("output", d.id, d.uid, d.name, d.transportType, d.sampleRate, d.channelCount);
    }
    for (const auto& d : catalog.getInputDevices()) {
        printDevice("input", d.deviceID, d.id, d.name, d.transportType, d.sampleRate,
                    d.channelCount);
    }
    return 0;
}

// The applications that could be captured now, one per line: bundle identifier, tab, name; the
// same list, in the same order, that the source picker offers.
int listApps(const CommandLineOptions& options) {
    VirtualMainQueue queue;
    Backend backend;
    if (!openBackend(options, queue, &backend)) {
        return kExitFileProblem;
    }
    bool answered = false;
    std::optional<ShareableContent> content;
    std::string error;
    backend.capture().getShareableContent([&](std::optional<ShareableContent> c, std::string e) {
        answered = true;
        content = std::move(c);
        error = std::move(e);
    });
    // The sound server answers from its own threads onto the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        queue.advance(0.01);
        if (!answered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!answered) {
        std::cerr << "quorvanta: the applications could not be listed in time\n";
        return kExitFileProblem;
    }
    if (!content) {
        std::cerr << "quorvanta: " << error << "\n";
        return kExitFileProblem;
    }
    std::vector<RunningApplication> apps;
    for (const auto& app : content->applications) {
        if (app.applicationName.empty() || app.bundleIdentifier.empty() ||
            std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& a) {
                return a.bundleIdentifier == app.bundleIdentifier;
            })) {
            continue;
        }
        apps.push_back(app);
    }
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
        return a.applicationName < b.applicationName;
    });
    for (const auto& app : apps) {
        std::cout << app.bundleIdentifier << '\t' << app.applicationName << '\n';
    }
    return 0;
}

// Hands --send's command to the running mixer: its answer on stdout, exit 0 for "ok".
int sendCommand(int argc, char** argv, const CommandLineOptions& options) {
    std::string line = *options.sendCommand;
    std::replace(line.begin(), line.end(), '\n', ' ');
    auto parsed = parseRemoteCommand(line);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        std::cerr << "quorvanta: " << *reason << "\n";
        return kExitFileProblem;
    }
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    QCoreApplication app(argc, argv);
    std::string error;
    auto answer = SingleInstance::send(
        remoteCommandText(std::get<RemoteCommand>(parsed), ec ? "" : here.string()), &error);
    if (!answer) {
        std::cerr << "quorvanta: " << error << "\n";
        return kExitFileProblem;
    }
    // "ok", or "ok " and what was asked for; anything else is the reason nothing happened.
    if (*answer != "ok" && answer->rfind("ok ", 0) != 0) {
        std::cerr << "quorvanta: " << *answer << "\n";
        return kExitFileProblem;
    }
    std::cout << (*answer == "ok" ? *answer : answer->substr(3)) << "\n";
    return 0;
}

// --stats: what the render cycles cost, in µs and as a share of the buffer period at 48 kHz.
void printCycleStatistics(const CycleStatistics& s, int periodFrames) {
    const double periodMicros = periodFrames * 1e6 / kInternalSampleRate;
    const auto figure = [&](const char* name, double micros) {
        char text[96];
        std::snprintf(text, sizeof text, "%s %.1f µs (%.2f %%)", name, micros,
                      100.0 * micros / periodMicros);
        return std::string(text);
    };
    char head[128];
    std::snprintf(head, sizeof head, "Render cycles: %zu, buffer %d frames, period %.1f µs",
                  s.count, periodFrames, periodMicros);
    std::cout << head << "\n"
              << "Cycle time: " << figure("p50", s.p50) << ", " << figure("p99", s.p99) << ", "
              << figure("p99.9", s.p999) << ", " << figure("max", s.max) << std::endl;
}

// --stats: every cycle's time in µs, one a line, in the order they ran, for plotting.
bool writeCycleTimes(const std::string& dir, const std::vector<double>& times) {
    const auto path = std::filesystem::path(dir) / "cycle-times.txt";
    std::ofstream out(path);
    out.precision(2);
    out << std::fixed;
    for (double micros : times) {
        out << micros << "\n";
    }
    out.close();
    if (!out) {
        std::cerr << "quorvanta: cannot write " << path.string() << "\n";
        return false;
    }
    return true;
}

int render(const CommandLineOptions& options) {
    auto setup = loadSetup(options);
    if (!setup) {
        return kExitFileProblem;
    }
    std::error_code ec;
    std::filesystem::create_directories(*options.outDir, ec);
    if (ec || !std::filesystem::is_directory(*options.outDir)) {
        std::cerr << "quorvanta: cannot create output folder " << *options.outDir << "\n";
        return kExitFileProblem;
    }
    std::optional<MixerPreset> preset;
    if (!readPresetOption(options, &preset)) {
        return kExitFileProblem;
    }
    OfflineMixer mixer(*setup);
    auto& queue = mixer.queue;
    auto& hardware = mixer.hardware;
    if (options.bufferSize) {
        mixer.engine->bufferSize = *options.bufferSize;
        hardware.setPeriodFrames(static_cast<int>(*options.bufferSize));
    }
    mixer.engine->setUIVisible(false);
    queue.runUntilIdle();
    if (preset) {
        mixer.engine->applyPreset(*preset);
        queue.runUntilIdle();  // the channels' sources are restored
    }
    mixer.engine->powerMode = options.powerMode.value_or(PowerMode::eco);
    queue.runUntilIdle();

    const double seconds = *options.renderSeconds;
    hardware.enableRecording(seconds);
    VirtualTimeDriver driver(hardware, queue);
    std::vector<double> cycleTimes;
    if (options.stats) {
        // Room for every boundary of every device, so measuring never allocates on the way.
        cycleTimes.reserve(static_cast<std::size_t>(seconds * 192000.0 / hardware.periodFrames()) +
                           1024);
        driver.measureCycles(&cycleTimes);
    }
    driver.run(seconds);
    if (options.stats) {
        if (!writeCycleTimes(*options.outDir, cycleTimes)) {
            return kExitFileProblem;
        }
        printCycleStatistics(summarizeCycles(std::move(cycleTimes)), hardware.periodFrames());
    }

    if (!savePresetOption(options, *mixer.engine, mixer.settings)) {
        return kExitFileProblem;
    }
    std::string error;
    if (!hardware.writeRecordings(*options.outDir, &error)) {
        std::cerr << "quorvanta: " << error << "\n";
        return kExitFileProblem;
    }
    return 0;
}

// Draws every control of the mixer window into a PNG, off screen, with or without a display.
int screenshotControls(int argc, char** argv, const CommandLineOptions& options) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The equaliser editors shown refresh through an engine; one on the built-in virtual
    // devices that never starts will do.
    OfflineMixer mixer(builtinVirtualSetup());
    QString error;
    if (!renderControlGallery(*mixer.engine,
                              QString::fromStdString(*options.screenshotControlsFile), &error)) {
        std::cerr << "quorvanta: " << error.toStdString() << "\n";
        return kExitFileProblem;
    }
    return 0;
}

// Another mixer holds the session: ask it to come to the front. It may still be starting, so
// it is asked a few times.
int showRunningInstance() {
    std::string error;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto answer = SingleInstance::send("show", &error)) {
            Log::line("ℹ️ Quorvanta is already running - asked it to show its window");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cerr << "quorvanta: another Quorvanta holds this session but does not answer: " << error
              << "\n";
    return kExitFileProblem;
}

bool hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// The mixer, live: with its window when there is a display (or a screenshot to take), else
// headless.
int runLive(int argc, char** argv, const CommandLineOptions& options) {
    const bool screenshot = options.screenshotFile.has_value();
    if (screenshot) {
        // The window is drawn off screen, with or without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const bool withWindow = screenshot || (!options.headless && hasDisplay());
    if (!options.headless && !withWindow) {
        Log::line("ℹ️ No display (DISPLAY and WAYLAND_DISPLAY unset) - running headless");
    }
    std::optional<MixerPreset> preset;
    if (!readPresetOption(options, &preset)) {
        return kExitFileProblem;
    }
    std::unique_ptr<QCoreApplication> application =
        withWindow ? std::make_unique<QApplication>(argc, argv)
                   : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    QCoreApplication::setOrganizationName("Quorvanta");
    QCoreApplication::setApplicationName("Quorvanta");

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::cerr << "quorvanta: cannot install signal handlers\n";
        return kExitFileProblem;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // One mixer per session: a second start asks the running one to show its window.
    SingleInstance instance;
    std::unique_ptr<RemoteCommandHandler> remote;
    if (!options.screenshotFile) {
        std::string error;
        switch (instance.claim(&error)) {
            case SingleInstance::Claim::alreadyRunning:
                return showRunningInstance();
            case SingleInstance::Claim::failed:
                Log::line("⚠️ Remote commands not available: " + error);
                break;
            case SingleInstance::Claim::claimed:
                if (!instance.listen(
                        [&remote](const std::string& line) {
                            if (!remote) {
                                return std::string(line == "show" ? "ok"
                                                                  : "the mixer is still starting");
                            }
                            const std::string answer = remote->handle(line);
                            Log::line("📨 Remote command \"" + line + "\": " + answer);
                            return answer;
                        },
                        &error)) {
                    Log::line("⚠️ Remote commands not available: " + error);
                }
                break;
        }
    }

    QtMainQueue queue;
    QtSettingsStore settings;
    Backend backend;
    if (!openBackend(options, queue, &backend)) {
        return kExitFileProblem;
    }
    // Virtual devices run on a clock of their own; the server's streams run by themselves.
    std::unique_ptr<RealTimeDriver> driver;
    if (backend.virtualHardware) {
        driver = std::make_unique<RealTimeDriver>(*backend.virtualHardware);
        driver->start();
    }

    int code = 0;
    // The desktop program: the tray, the agreement before the first use, the window's closing
    // hiding it. A screenshot or a headless mixer has nobody to ask or to show a tray to.
    const bool desktop = withWindow && !screenshot;
    std::unique_ptr<QuorvantaApp> quorvanta;
    std::weak_ptr<MultiOutputEngine> weakEngine;
    auto startedUp = [&] {
        auto engine = weakEngine.lock();
        if (!engine) {
            return;
        }
        if (preset) {
            engine->applyPreset(*preset);
        }
        if (options.powerMode) {
            engine->powerMode = *options.powerMode;
        }
        if (screenshot) {
            // The meters run for a second, then the window is drawn and the program ends.
            QTimer::singleShot(1000, &app, [&] {
                QString error;
                MainWindow* window = quorvanta ? quorvanta->mainWindow() : nullptr;
                if (!window ||
                    !renderMainWindow(window->view(),
                                      QString::fromStdString(*options.screenshotFile), &error)) {
                    std::cerr << "quorvanta: " << error.toStdString() << "\n";
                    code = kExitFileProblem;
                    QCoreApplication::exit(kExitFileProblem);
                    return;
                }
                QCoreApplication::exit(0);
            });
        }
        // After the sources restored by the preset.
        queue.post([&] {
            if (auto engine = weakEngine.lock();
                engine && !savePresetOption(options, *engine, settings)) {
                code = kExitFileProblem;
                QCoreApplication::exit(kExitFileProblem);
            }
        });
    };
    AppDelegate::Options shell;
    // A preset named at start takes the place of the remembered one.
    shell.loadsLastPreset = !preset;
    quorvanta = std::make_unique<QuorvantaApp>(
        EngineEnvironment{queue, settings, backend.hardware(), backend.capture()},
        std::make_unique<UpdateChecker>(kQuorvantaVersion), std::move(shell), startedUp);
    AppDelegate& delegate = quorvanta->appDelegate();
    std::shared_ptr<MultiOutputEngine> engine = delegate.sharedEngine();
    weakEngine = engine;
    if (options.bufferSize) {
        engine->bufferSize = *options.bufferSize;
        if (backend.virtualHardware) {
            backend.virtualHardware->setPeriodFrames(static_cast<int>(*options.bufferSize));
        }
    }
    Subscription periodSubscription;
    if (backend.pulse) {
        // The server's streams ask for latencies derived from the engine's buffer size.
        backend.pulse->setPeriodFrames(static_cast<int>(engine->bufferSize.get()));
        periodSubscription = engine->bufferSize.observe([&backend](const std::uint32_t& frames) {
            backend.pulse->setPeriodFrames(static_cast<int>(frames));
        });
    } else if (backend.virtualHardware) {
        // Virtual devices run their periods at the buffer size the window's menu chooses.
        periodSubscription = engine->bufferSize.observe([&backend](const std::uint32_t& frames) {
            backend.virtualHardware->setPeriodFrames(static_cast<int>(frames));
        });
    }
    if (desktop) {
        // The program lives on in the tray when its windows are closed.
        QApplication::setQuitOnLastWindowClosed(false);
        quorvanta->launch();
    } else if (screenshot) {
        quorvanta->openWindowScene();
    } else {
        // No mixer view is on screen without a window.
        engine->setUIVisible(false);
    }
    if (!desktop) {
        // Nothing waits for the agreement here.
        delegate.setupSleepWakeTracking();
    }

    // Remote commands load presets as the window's LOAD button does, through the window's
    // preset manager when there is a window, and bring the window to the front on "show".
    NoFilePanels remotePanels;
    PresetManager remotePresets(settings, remotePanels, "");
    LiveStatistics statistics(*engine, queue);
    MainWindow* window = quorvanta->mainWindow();
    remote = std::make_unique<RemoteCommandHandler>(
        *engine, window ? window->presetManager() : remotePresets,
        [&delegate, desktop] {
            if (desktop) {
                delegate.applicationShouldHandleReopen();
            }
        },
        [&statistics] { return statistics.report(); });

    // The desktop program looks for a newer release at start and then once a day; the
    // headless mixer of servers and scripts does not go on the network.
    if (!options.headless && !options.screenshotFile) {
        delegate.updateChecker().start(queue);
    }

    const int exitCode = QCoreApplication::exec();
    code = code != 0 ? code : exitCode;
    remote.reset();
    quorvanta->closeWindowScene();
    engine->stop();
    periodSubscription = Subscription();
    engine.reset();
    quorvanta.reset();
    if (driver) {
        driver->stop();
    }
    return code;
}

}  // namespace

int runQuorvanta(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseCommandLine(arguments);
    if (!parsed.options) {
        std::cerr << "quorvanta: " << parsed.error << "\n\n" << usageText();
        return kExitUsage;
    }
    const CommandLineOptions& options = *parsed.options;
    if (options.showHelp) {
        std::cout << usageText();
        return 0;
    }
    if (options.showVersion) {
        std::cout << "Quorvanta " << kQuorvantaVersion << "\n";
        return 0;
    }
    if (options.screenshotControlsFile) {
        return screenshotControls(argc, argv, options);
    }
    if (options.sendCommand) {
        return sendCommand(argc, argv, options);
    }
    if (options.listDevices) {
        return listDevices(options);
    }
    if (options.listApps) {
        return listApps(options);
    }
    if (options.renderSeconds) {
        return render(options);
    }
    return runLive(argc, argv, options);
}

}  // namespace qv
