#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "Foundation/Observable.h"
#include "Views/EQTarget.h"

class QVBoxLayout;

namespace qv {

class EnableToggle;
class EQBandsEditor;
class EQTypeDropdown;
class MultiOutputEngine;
class RotaryKnob;

// A strip's equaliser section: the header ("EQ", the layout selector and the on/off switch)
// and, while the equaliser is on, the editor of its layout: "HI" and "LOW" knobs (2-band), "HI",
// "MID" and "LOW" (3-band), each −15 … +15 dB, or the 11-band bars. Every change made here is
// followed by the owner's equaliser refresh; switching the layout keeps every gain. Follows
// the owner's settings when they change elsewhere. Main thread.
class EQSection : public QWidget {
    Q_OBJECT

  public:
    // A channel strip's section: knobs 36 across, the channel's editors.
    static EQSection* forChannel(MultiOutputEngine& engine,
                                 const std::shared_ptr<InputChannel>& channel,
                                 QWidget* parent = nullptr);
    // A bus strip's section: knobs 32 across, the bus's editors.
    static EQSection* forBus(MultiOutputEngine& engine, const std::shared_ptr<OutputBus>& bus,
                             QWidget* parent = nullptr);

    static constexpr float kKnobRange = 15.0f;
    static constexpr double kChannelKnobSize = 36;
    static constexpr double kBusKnobSize = 32;

    EQTypeDropdown* typeDropdown() const { return dropdown_; }
    EnableToggle* enableToggle() const { return toggle_; }
    // The editor shown now: the knobs (top to bottom) or the bars; none while the EQ is off.
    const std::vector<RotaryKnob*>& knobs() const { return knobs_; }
    EQBandsEditor* bandsEditor() const { return bands_; }

  private:
    using BandsFactory = std::function<EQBandsEditor*(QWidget*)>;
    EQSection(EQTarget target, double knobSize, EQTypeDropdown* dropdown, BandsFactory bands,
              QWidget* parent);
    void rebuildEditor();
    RotaryKnob* addKnob(const QString& label, const QString& name, const QColor& color,
                        Published<float>& field);

    EQTarget target_;
    double knobSize_;
    BandsFactory makeBands_;
    EQTypeDropdown* dropdown_;
    EnableToggle* toggle_;
    QVBoxLayout* editorLayout_;
    QPointer<QWidget> editor_;
    std::vector<RotaryKnob*> knobs_;
    EQBandsEditor* bands_ = nullptr;
    Subscription typeSubscription_;
    Subscription enabledSubscription_;
};

}  // namespace qv
