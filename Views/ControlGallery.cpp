/*
 * Builds a page of mixer controls set to fixed states, in titled panels stacked down one column,
 * and can render that page to a PNG. Each Section adds its panel to the page when constructed and
 * inserts captioned cells ahead of a trailing stretch, so panels and items appear in code order
 * and pack to the left. Two MixerState objects owned by the gallery supply the bus lists that the
 * BusButtons rows refer to: one with four buses, one with none. The equaliser editors get fresh
 * channels and a bus with set gains, and pass the engine on for their refreshes.
 * renderControlGallery builds the gallery off screen, sizes it, lets pending events run, paints it
 * into a pixmap and writes the PNG through QSaveFile.
 */
#include "Views/ControlGallery.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QVBoxLayout>

#include "Audio/MixerState.h"
#include "Views/Components/BusButtons.h"
#include "Views/Components/EnableToggle.h"
#include "Views/Components/MuteSoloButtons.h"
#include "Views/Components/PanKnob.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/Components/VUMeter.h"
#include "Views/Components/VerticalFader.h"
#include "Views/EQSection.h"
#include "Views/EQTypeDropdown.h"
#include "Views/Icon.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// Makes a label in the theme font at `points` and `weight`, coloured through the palette's
// WindowText role, centred horizontally and held to the top of its cell.
QLabel* label(const QString& text, double points, QColor color,
              Theme::Weight weight = Theme::Weight::regular) {
    auto* l = new QLabel(text);
    l->setFont(Theme::font(points, weight));
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return l;
}

// A panel with a title over a row of captioned items.
class Section {
  public:
    // The panel is filled with the strip colour and added to the page at once. The Section object
    // can therefore end with its block while the panel and its widgets stay, parented through the
    // page's layout.
    Section(QVBoxLayout* page, const QString& title) : panel_(new QWidget) {
        panel_->setAutoFillBackground(true);
        QPalette palette = panel_->palette();
        palette.setColor(QPalette::Window, Theme::channelStrip());
        panel_->setPalette(palette);
        auto* column = new QVBoxLayout(panel_);
        column->setContentsMargins(12, 8, 12, 10);
        column->setSpacing(8);
        column->addWidget(label(title, 11, Theme::textPrimary(), Theme::Weight::bold), 0,
                          Qt::AlignLeft);
        row_ = new QHBoxLayout;
        row_->setSpacing(18);
        column->addLayout(row_);
        // At first the stretch is the row's only item. add() always inserts just before it, so it
        // stays last and the cells sit side by side from the left.
        row_->addStretch(1);
        page->addWidget(panel_);
    }

    // Adds `widget` with `caption` under it.
    template <class W>
    W* add(W* widget, const QString& caption) {
        auto* cell = new QVBoxLayout;
        cell->setSpacing(6);
        cell->addWidget(widget, 0, Qt::AlignHCenter | Qt::AlignBottom);
        auto* text = label(caption, 9, Theme::textSecondary());
        text->setWordWrap(true);
        // Captions are at least 96 wide, or as wide as their widget's hint if that is more, so
        // wrapping breaks at a steady width. A 36-point knob gets 96.
        text->setFixedWidth(std::max(96, widget->sizeHint().width()));
        cell->addWidget(text, 0, Qt::AlignHCenter | Qt::AlignTop);
        row_->insertLayout(row_->count() - 1, cell);
        return widget;
    }

  private:
    QWidget* panel_;
    QHBoxLayout* row_;
};

// A box as wide as a strip's content, for the equaliser sections.
QWidget* stripWidth(QWidget* content) {
    auto* box = new QWidget;
    box->setFixedWidth(84);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(content);
    column->addStretch(1);
    return box;
}

QString dB(double v) {
    return decibelText(v);
}

}  // namespace

ControlGallery::ControlGallery(MultiOutputEngine& engine, QWidget* parent)
    : QWidget(parent),
      fourBusses_(std::make_unique<MixerState>()),
      noBusses_(std::make_unique<MixerState>()) {
    // These ids 1 to 4 are the ones the BusButtons cases below mark as active.
    fourBusses_->outputBusses = {
        std::make_shared<OutputBus>(1, "Bus 1"), std::make_shared<OutputBus>(2, "Bus 2"),
        std::make_shared<OutputBus>(3, "Bus 3"), std::make_shared<OutputBus>(4, "Bus 4")};

    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::background());
    setPalette(palette);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(12, 12, 12, 12);
    page->setSpacing(8);

    {
        // Three gain knobs show the ends and the zero of the −20 … +40 range. A fourth knob, using
        // the ±15 range at size 32, shows an EQ knob.
        Section knobs(page, QStringLiteral("RotaryKnob — GAIN, −20 … +40 dB, size 36; EQ size 32"));
        for (float v : {-20.0f, 0.0f, 40.0f}) {
            auto* knob = new RotaryKnob(QStringLiteral("GAIN"), Theme::orange(), -20, 40, 36);
            knob->setValue(v);
            // The exact float comparisons hold because the loop values are these same literals.
            knobs.add(knob, v == -20.0f ? "minimum" : (v == 0.0f ? "0" : "maximum"));
        }
        auto* eq = new RotaryKnob(QStringLiteral("HI"), Theme::cyan(), -15, 15, 32);
        eq->setValue(6);
        knobs.add(eq, QStringLiteral("EQ HI +6 (bus size)"));
    }
    {
        Section pans(page, QStringLiteral("PanKnob"));
        for (float v : {-1.0f, 0.0f, 1.0f, 0.4f}) {
            auto* pan = new PanKnob;
            pan->setValue(v);
            // Each caption is the knob's own accessible text, so it shows how the knob reports −1,
            // 0, +1 and 0.4.
            pans.add(pan, pan->accessibleValueText());
        }
    }
    {
        Section faders(page, QStringLiteral("VerticalFader — 180 high, −60 … +6 dB, unity 0"));
        struct Case {
            float level, meter, peak;
            bool enabled;
        };
        // The cases are: unity with the meter below the peak, a low fader with a hot meter, a
        // disabled fader, and the fader at +6 with the meter and peak at the bottom of the scale.
        for (const Case& c : {Case{0, -12, -3, true}, Case{-20, 2, 4, true},
                              Case{-10, -8, -2, false}, Case{6, -60, -60, true}}) {
            auto* fader = new VerticalFader;
            fader->setLevel(c.level);
            fader->setMeterLevel(c.meter);
            fader->setPeakLevel(c.peak);
            fader->setEnabled(c.enabled);
            faders.add(fader, QStringLiteral("%1 level %2, meter %3, peak %4")
                                  .arg(c.enabled ? "enabled" : "disabled", dB(c.level), dB(c.meter),
                                       dB(c.peak)));
        }
    }
    {
        Section meters(page, QStringLiteral("VUMeter — 20 segments, −60 … +6 dB"));
        struct Case {
            float level, peak;
            const char* note;
        };
        // The notes are captions naming the lighting each case should show. A level of −70 and a
        // peak of +9 lie outside the −60 … +6 scale, to show its ends.
        for (const Case& c :
             {Case{-70, -5, "peak only: segment 16, green"}, Case{-60, -60, "silent"},
              Case{-20, -20, "green"}, Case{-3, -1, "into yellow"}, Case{3, 4, "into red"},
              Case{6, 6, "full"}, Case{-30, 9, "peak above the scale"}}) {
            auto* meter = new VUMeter;
            meter->setLevel(c.level);
            meter->setPeak(c.peak);
            meters.add(meter, QStringLiteral("%1 / %2\n%3").arg(dB(c.level), dB(c.peak), c.note));
        }
    }
    {
        Section buttons(page, QStringLiteral("MuteSoloButtons, EnableToggle"));
        // Each of the four mute and solo combinations gets its own control, bound to that pair's
        // values.
        for (auto [muted, solo] : {std::pair{false, false}, std::pair{true, false},
                                   std::pair{false, true}, std::pair{true, true}}) {
            auto* ms = new MuteSoloButtons;
            ms->setBindings(Binding<bool>(muted), Binding<bool>(solo));
            buttons.add(
                ms,
                QStringLiteral("mute %1, solo %2").arg(muted ? "on" : "off", solo ? "on" : "off"));
        }
        for (bool on : {true, false}) {
            auto* toggle = new EnableToggle;
            toggle->setOn(on);
            buttons.add(toggle, on ? QStringLiteral("on") : QStringLiteral("off"));
        }
    }
    {
        Section busses(page, QStringLiteral("BusButtons — buses 1 … 4"));
        // The active sets are none, odd, even and all. Every row refers to *fourBusses_, so that
        // state must outlive the rows (see the destructor).
        for (const std::set<int>& active : {std::set<int>{}, std::set<int>{1, 3},
                                            std::set<int>{2, 4}, std::set<int>{1, 2, 3, 4}}) {
            auto* row = new BusButtons(*fourBusses_);
            row->setBinding(Binding<std::set<int>>(active));
            QStringList ids;
            for (int id : active) {
                ids << QString::number(id);
            }
            busses.add(row, active.empty() ? QStringLiteral("none active")
                                           : QStringLiteral("active: ") + ids.join(", "));
        }
        // A row over the empty bus list shows how BusButtons looks with no buses.
        busses.add(new BusButtons(*noBusses_), QStringLiteral("no buses"));
    }
    {
        Section eq(page, QStringLiteral("EQ sections — channel (knobs 36), bus (knobs 32)"));
        // Every channel gets the same gains. The 3-band layout reads the high, mid and low values;
        // the 11-band layout reads the list of eleven gains, which spans ±12.
        auto channel = [](EQType type, bool enabled) {
            auto c = std::make_shared<InputChannel>("Gallery");
            c->eqType = type;
            c->eqEnabled = enabled;
            c->eqHighGain = 4.0f;
            c->eqMidGain = -3.0f;
            c->eqLowGain = 0.0f;
            c->eqBands = {6, 3, 0, -3, -6, 0, 12, 9, -12, -9, 2};
            return c;
        };
        eq.add(stripWidth(EQSection::forChannel(engine, channel(EQType::bands2, true))),
               QStringLiteral("2-Band"));
        eq.add(stripWidth(EQSection::forChannel(engine, channel(EQType::bands3, true))),
               QStringLiteral("3-Band"));
        eq.add(stripWidth(EQSection::forChannel(engine, channel(EQType::bands11, true))),
               QStringLiteral("11-Band"));
        eq.add(stripWidth(EQSection::forChannel(engine, channel(EQType::bands3, false))),
               QStringLiteral("off"));
        auto bus = std::make_shared<OutputBus>(2, "Bus 2");
        bus->eqEnabled = true;
        bus->eqType = EQType::bands3;
        bus->eqHighGain = -6.0f;
        bus->eqMidGain = 15.0f;
        eq.add(stripWidth(EQSection::forBus(engine, bus)), QStringLiteral("bus 3-Band"));
        // The Qt::Widget flag makes the popover an ordinary child widget, so it sits in the row
        // instead of opening as a separate window.
        eq.add(new EQTypePopover(EQType::bands3, nullptr, nullptr, Qt::Widget),
               QStringLiteral("layout list, 3-Band chosen"));
    }
    {
        Section icons(page, QStringLiteral("Icons (18 points, tinted)"));
        auto* grid = new QWidget;
        auto* layout = new QGridLayout(grid);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setHorizontalSpacing(6);
        layout->setVerticalSpacing(4);
        // Icons fill a ten-column grid, each in an even row with its caption in the odd row below.
        // The tint cycles through four colours: icon 23 goes to row 4, column 3, caption row 5,
        // tint 3 (green).
        int i = 0;
        const QColor tints[] = {Theme::textSecondary(), Theme::cyan(), Theme::orange(),
                                Theme::green()};
        for (const QString& name : Icon::knownNames()) {
            auto* cell = new QLabel;
            cell->setPixmap(Icon(name.toStdString()).pixmap(18, tints[i % 4], 2.0));
            cell->setAlignment(Qt::AlignCenter);
            auto* caption = label(name, 7, Theme::textMuted());
            caption->setFixedWidth(96);
            layout->addWidget(cell, (i / 10) * 2, i % 10, Qt::AlignHCenter);
            layout->addWidget(caption, (i / 10) * 2 + 1, i % 10, Qt::AlignHCenter);
            ++i;
        }
        // The grid is added with an empty caption; each icon already has its own.
        icons.add(grid, QString());
    }
    // The final stretch keeps the panels at the top when the page is taller than its content.
    page->addStretch(1);
}

// The unique_ptr members are destroyed right after this body, but QWidget's destructor deletes
// children only after that. Deleting the children here keeps the BusButtons rows from outliving
// the MixerState they refer to.
ControlGallery::~ControlGallery() {
    // The bus buttons follow the bus lists held here: they go first.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        delete child;
    }
}

bool renderControlGallery(MultiOutputEngine& engine, const QString& path, QString* error,
                          double dpr) {
    ControlGallery gallery(engine);
    // WA_DontShowOnScreen lets show() polish and lay out the widget without opening a window.
    // processEvents then runs the pending layout events before painting.
    gallery.setAttribute(Qt::WA_DontShowOnScreen);
    gallery.show();
    gallery.resize(gallery.sizeHint());
    QApplication::processEvents();

    // The pixmap is sized in device pixels: an 800×600-point gallery at dpr 2 becomes 1600×1200.
    // With its device pixel ratio set, render() still draws in points. The fill colours any area
    // the widgets leave unpainted.
    QPixmap image(gallery.size() * dpr);
    image.setDevicePixelRatio(dpr);
    image.fill(Theme::background());
    gallery.render(&image);

    // QSaveFile writes to a temporary file and replaces `path` only on commit(), so any failure
    // leaves the old file in place. `error` must point to a string whenever a failure can occur.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // If save() fails, commit() is not called and the temporary file is discarded.
    if (!image.save(&file, "PNG") || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace qv
