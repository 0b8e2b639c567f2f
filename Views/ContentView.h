#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Audio/MixerTypes.h"
#include "Foundation/Observable.h"
#include "Foundation/Uuid.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QTimer;

namespace qv {

class InputChannel;
class InputChannelStrip;
class MasterLevelView;
class MultiOutputEngine;
class OutputBus;
class OutputBusStrip;
class PillButton;
class PresetManager;
class UpdateChecker;

// Width of the mixer's content, points: each section is as wide as its strips (100 each, 8
// apart, an empty list counting as one) plus 12 of padding on both sides, with the 2-wide
// divider between them.
double mixerContentWidth(int channelCount, int busCount);

// The main mixer window: the toolbar (title, engine status, power-mode badge, permission
// banner, master level, INPUT, OUTPUT while there are at most 3 buses, NEW, SAVE, LOAD,
// refresh), the mixer area (channel strips, then bus strips; "Add Input" while there is no
// channel) and the status bar (buffer size and latency, wake threshold, device counts, update
// badge, version). It holds no audio state: it shows the engine's observable state and calls
// engine, preset and update operations. Its size follows its content; content wider than the
// screen scrolls sideways. While it is shown the engine's meters run. Built from the engine,
// the window's preset manager (which brings the file panels) and the update checker, all of
// which outlive it. Main thread.
class ContentView : public QWidget {
    Q_OBJECT

  public:
    ContentView(MultiOutputEngine& engine, PresetManager& presets, UpdateChecker& updater,
                QWidget* parent = nullptr);
    ~ContentView() override;

    MultiOutputEngine& engine() const { return engine_; }
    PresetManager& presetManager() const { return presets_; }

    // The actions of the toolbar and the status bar, as their controls run them.
    void addInput();
    void addOutputBus();
    void newMixer();
    void savePreset();    // SAVE, Ctrl+S: into the last preset file, else asks where
    void savePresetAs();  // Ctrl+Shift+S: always asks where
    void loadPreset();
    void refreshDevices();
    void cyclePowerMode();
    void setBufferSize(std::uint32_t frames);
    void setWakeThreshold(float dB);

    // The menus that edit the strips; an empty menu has nothing to offer.
    QMenu* channelContextMenu(const std::shared_ptr<InputChannel>& channel, QWidget* parent);
    QMenu* busContextMenu(const std::shared_ptr<OutputBus>& bus, QWidget* parent);
    // The status bar's menus, rebuilt before each showing.
    QMenu* bufferSizeMenu() const { return bufferMenu_; }
    QMenu* wakeThresholdMenu() const { return wakeMenu_; }

    // What is shown now.
    std::vector<InputChannelStrip*> channelStrips() const;
    std::vector<OutputBusStrip*> busStrips() const;
    QWidget* addInputPlaceholder() const { return placeholder_; }
    QWidget* mixerArea() const { return mixerArea_; }
    QScrollArea* mixerScroll() const { return scroll_; }
    MasterLevelView* masterLevel() const { return masterLevel_; }
    PillButton* powerBadge() const { return powerBadge_; }
    PillButton* inputButton() const { return inputButton_; }
    PillButton* outputButton() const { return outputButton_; }
    PillButton* newButton() const { return newButton_; }
    PillButton* saveButton() const { return saveButton_; }
    PillButton* loadButton() const { return loadButton_; }
    PillButton* refreshButton() const { return refreshButton_; }
    QWidget* permissionBanner() const { return permissionBanner_; }
    QLabel* statusText() const { return statusText_; }
    PillButton* bufferButton() const { return bufferButton_; }
    QLabel* latencyText() const { return latencyText_; }
    PillButton* wakeButton() const { return wakeButton_; }
    QLabel* deviceCountText() const { return deviceCounts_; }
    PillButton* updateBadge() const { return updateBadge_; }
    QLabel* versionText() const { return versionText_; }
    // The message a failed load or save left in the window (empty when none is shown).
    QString message() const;

    // Who keeps the engine's `isUIVisible` current when the window is shown, hidden or
    // minimised: by default the window alone decides; the program's shell, which also knows its
    // other windows and the tray's popover, takes this over.
    void setVisibilityTracker(std::function<void()> tracker);

    // The size the content asks for, however large; sizeHint() keeps within the screen.
    QSize contentSize() const;
    QSize sizeHint() const override;

  signals:
    // The window's content changed size; a window around it may follow.
    void contentSizeChanged();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QWidget* buildToolbar();
    QWidget* buildMixerArea();
    QWidget* buildStatusBar();
    void syncChannels();
    void syncBusses();
    void contentChanged();
    void refreshStatus();
    void refreshPowerBadge();
    void refreshPermission();
    void refreshBufferSize();
    void refreshWakeThreshold();
    void refreshDeviceCounts();
    void refreshUpdateBadge();
    void rebuildBufferMenu();
    void rebuildWakeMenu();
    void showMessage(const QString& text);
    void followVisibility();

    MultiOutputEngine& engine_;
    PresetManager& presets_;
    UpdateChecker& updater_;

    QWidget* toolbar_ = nullptr;
    QWidget* statusBar_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* mixerArea_ = nullptr;
    QWidget* inputsSection_ = nullptr;
    QHBoxLayout* channelRow_ = nullptr;
    QHBoxLayout* busRow_ = nullptr;
    QLabel* channelCount_ = nullptr;
    QLabel* busCount_ = nullptr;
    QWidget* placeholder_ = nullptr;
    std::map<Uuid, QPointer<InputChannelStrip>> channelStrips_;
    std::map<int, QPointer<OutputBusStrip>> busStrips_;

    MasterLevelView* masterLevel_ = nullptr;
    QWidget* statusDot_ = nullptr;
    QLabel* statusText_ = nullptr;
    PillButton* powerBadge_ = nullptr;
    QWidget* permissionBanner_ = nullptr;
    PillButton* inputButton_ = nullptr;
    PillButton* outputButton_ = nullptr;
    PillButton* newButton_ = nullptr;
    PillButton* saveButton_ = nullptr;
    PillButton* loadButton_ = nullptr;
    PillButton* refreshButton_ = nullptr;

    PillButton* bufferButton_ = nullptr;
    QLabel* latencyText_ = nullptr;
    QMenu* bufferMenu_ = nullptr;
    PillButton* wakeButton_ = nullptr;
    QMenu* wakeMenu_ = nullptr;
    QLabel* deviceCounts_ = nullptr;
    QWidget* updateDivider_ = nullptr;
    PillButton* updateBadge_ = nullptr;
    QLabel* versionText_ = nullptr;
    QLabel* message_ = nullptr;
    QTimer* messageTimer_ = nullptr;

    std::function<void()> visibilityTracker_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace qv
