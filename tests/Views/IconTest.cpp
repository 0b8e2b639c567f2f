/*
 * Checks the Icon table of named drawings from four sides. The known names must match the
 * product's symbol list exactly. Every Icon("…") or Icon{"…"} written in the Views and App sources
 * must name a known drawing. Each drawing must render visibly in nothing but the caller's tint. An
 * unknown name must log one warning and paint a box outline.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>

#include <set>

#include "Foundation/Log.h"
#include "Views/Icon.h"
#include "Views/Theme.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

// Every symbol the mixer window, its strips, the source picker, the device list, the popover
// and the tray menu show.
const char* const kProductSymbols[] = {
    "slider.horizontal.3",
    "cup.and.saucer.fill",
    "leaf.fill",
    "moon.fill",
    "exclamationmark.triangle.fill",
    "plus",
    "doc.badge.plus",
    "square.and.arrow.down",
    "square.and.arrow.up",
    "arrow.clockwise",
    "plus.circle",
    "trash",
    "chevron.up.chevron.down",
    "checkmark",
    "arrow.down.circle.fill",
    "questionmark.circle",
    "mic.fill",
    "speaker.wave.3.fill",
    "app.fill",
    "desktopcomputer",
    "cable.connector",
    "wave.3.right",
    "arrow.triangle.branch",
    "square.stack.3d.up",
    "display",
    "tv",
    "bolt.fill",
    "xmark.circle.fill",
    "xmark.circle",
    "nosign",
    "app.badge.fill",
    "checkmark.circle.fill",
    "speaker.wave.2.fill",
    "chevron.down",
    "macwindow",
    "power",
    "speaker.wave.2.circle",
};

TEST(Icon, EveryProductSymbolHasADrawing) {
    for (const char* name : kProductSymbols) {
        EXPECT_TRUE(Icon::isKnown(name)) << name;
    }
    // With every listed name known and the counts equal, the table holds these names and no
    // others, since the list repeats none.
    EXPECT_EQ(Icon::knownNames().size(), std::size(kProductSymbols));
}

// The names the views ask for, wherever they write Icon("…") in the window's sources.
TEST(Icon, EveryNameTheViewsAskForIsInTheTable) {
    // Group 1 captures the first string literal after Icon( or Icon{, allowing spaces. For
    // example, Icon{ "plus" } yields plus.
    const QRegularExpression use(QStringLiteral(R"(\bIcon\s*[({]\s*"([^"]*)\")"));
    std::set<QString> used;
    for (const char* folder : {"Views", "App"}) {
        // The source-root macro and "/" join as string literals at compile time, then the folder
        // name is appended.
        QDirIterator files(QStringLiteral(QUORVANTA_SOURCE_DIR "/") + folder,
                           {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
            const QString text = QString::fromUtf8(file.readAll());
            for (auto match = use.globalMatch(text); match.hasNext();) {
                const QString name = match.next().captured(1);
                used.insert(name);
                EXPECT_TRUE(Icon::isKnown(name.toStdString()))
                    << file.fileName().toStdString() << " asks for \"" << name.toStdString()
                    << "\", which has no drawing";
            }
        }
    }
    // The scan does find the views' own uses.
    EXPECT_TRUE(used.contains("chevron.down"));
    EXPECT_TRUE(used.contains("checkmark"));
}

TEST(Icon, EveryDrawingRendersTintedInTheCallersColour) {
    for (const QString& name : Icon::knownNames()) {
        // 24 points at ratio 2 gives a 48 × 48 pixel image.
        const QImage image = Icon(name.toStdString()).pixmap(24, Theme::cyan(), 2).toImage();
        ASSERT_EQ(image.size(), QSize(48, 48)) << name.toStdString();
        int covered = 0;
        bool onlyTint = true;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Only fully opaque pixels count. Antialiased edges blend with transparency and
                // are not compared with the tint.
                if (c.alpha() == 255) {
                    ++covered;
                    onlyTint &= testing::sameColour(c, Theme::cyan());
                }
            }
        }
        // 48 × 48 / 25 is 92 pixels, about 4 % of the image.
        EXPECT_GT(covered, 48 * 48 / 25) << name.toStdString() << " draws almost nothing";
        EXPECT_TRUE(onlyTint) << name.toStdString();
    }
}

TEST(Icon, AnUnknownNameIsReportedOnceAndDrawsABox) {
    LogCapture log;
    const Icon missing("not.a.symbol");
    const Icon again("not.a.symbol");
    EXPECT_FALSE(missing.isKnown());
    // Two Icons with the same unknown name produce a single warning line.
    EXPECT_EQ(log.count("⚠️ No icon named not.a.symbol"), 1);
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    missing.paint(p, QRectF(0, 0, 20, 20), Theme::red());
    p.end();
    // The left edge is painted in the tint while the centre stays transparent, so the box is an
    // outline, not a fill.
    EXPECT_TRUE(testing::sameColour(image.pixelColor(0, 10), Theme::red()));
    EXPECT_EQ(image.pixelColor(10, 10).alpha(), 0);
}

}  // namespace
}  // namespace qv
