/*
 * Drives DriverSetupDialog through its device-creation flow on real widgets. The dialog takes a
 * request function, which receives a completion callback, and a presence check. The tests keep
 * that callback and answer it later, so they can see the button held disabled while a request
 * runs, the status after a failure or a success, and the copyable configuration lines. One test
 * passes the request to PulseLoopbackDevice::create, with PULSE_SERVER naming a socket that
 * nothing serves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "App/DriverSetup.h"
#include "Foundation/Qt/QtMainQueue.h"
#include "tests/Shell/ShellTestSupport.h"

namespace qv {
namespace {

class DriverSetupDialogTest : public testing::ShellWidgetTest {
  protected:
    QString status(DriverSetupDialog& dialog) {
        return dialog.findChild<QLabel*>("status")->text();
    }
    QPushButton* createButton(DriverSetupDialog& dialog) {
        return dialog.findChild<QPushButton*>("createButton");
    }
};

TEST_F(DriverSetupDialogTest, CreatingTheDeviceTellsHowItWent) {
    // Holds the completion callback the dialog hands over, so the test decides when and how each
    // request ends; every click replaces it.
    std::function<void(LoopbackOutcome)> pending;
    int asked = 0;
    DriverSetupDialog dialog(
        [&](std::function<void(LoopbackOutcome)> done) {
            ++asked;
            pending = std::move(done);
        },
        [] { return false; });
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(status(dialog).toStdString(), "“Quorvanta System” is not there yet.");
    QTest::mouseClick(createButton(dialog), Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(createButton(dialog)->isEnabled());  // no second request while one runs
    EXPECT_EQ(status(dialog).toStdString(), "Creating “Quorvanta System”…");

    // A failed outcome must show the server's reason in the status and enable the button again.
    pending({LoopbackOutcome::Kind::failed, "Access denied"});
    EXPECT_EQ(status(dialog).toStdString(),
              "The sound server did not create the device: Access denied");
    EXPECT_TRUE(createButton(dialog)->isEnabled());  // may be tried again

    // The second click replaces pending before it is called, so the created outcome answers this
    // second request, which makes asked 2.
    QTest::mouseClick(createButton(dialog), Qt::LeftButton);
    pending({LoopbackOutcome::Kind::created, ""});
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(status(dialog).startsWith("“Quorvanta System” was created"));
    EXPECT_FALSE(createButton(dialog)->isEnabled());
    saveScreenshot(dialog.grab().toImage(), "driver-setup.png");

    // The lines that make it permanent, ready to copy.
    EXPECT_EQ(dialog.findChild<QLineEdit*>("pulseAudioLine")->text().toStdString(),
              "load-module module-null-sink sink_name=quorvanta "
              "sink_properties='device.description=\"Quorvanta System\"'");
    EXPECT_EQ(dialog.findChild<QLineEdit*>("pactlLine")->text().toStdString(),
              "pactl load-module module-null-sink sink_name=quorvanta "
              "\"sink_properties='device.description=\\\"Quorvanta System\\\"'\"");
    EXPECT_TRUE(dialog.findChild<QLineEdit*>("pulseAudioLine")->isReadOnly());
    EXPECT_NE(dialog.findChild<QLineEdit*>("pipeWireLine")
                  ->text()
                  .indexOf("node.description = \"Quorvanta System\""),
              -1);

    // An answer that comes after the dialog has gone changes nothing.
    auto late = pending;
    {
        // The request from other overwrites late; other is destroyed at the closing brace, so the
        // call to late afterwards must not reach a dialog that no longer exists.
        DriverSetupDialog other([&](auto done) { late = std::move(done); }, [] { return false; });
        other.show();
        QTest::mouseClick(createButton(other), Qt::LeftButton);
    }
    late({LoopbackOutcome::Kind::created, ""});
}

TEST_F(DriverSetupDialogTest, APresentDeviceNeedsNoButton) {
    // The request function fails the test if it is ever called: with the device present, neither
    // showing the dialog nor anything else may ask.
    DriverSetupDialog dialog([](auto) { FAIL() << "asked"; }, [] { return true; });
    dialog.show();
    EXPECT_FALSE(createButton(dialog)->isEnabled());
    EXPECT_TRUE(status(dialog).contains("is there"));
}

TEST_F(DriverSetupDialogTest, WithoutASoundServerTheDialogSaysSo) {
    const std::string nowhere =
        "unix:" + (std::filesystem::temp_directory_path() / "no-sound-server-here").string();
    ::setenv("PULSE_SERVER", nowhere.c_str(), 1);
    // The queue goes to the real create call; the qWait loop below keeps the event loop running so
    // its answer can arrive.
    QtMainQueue queue;
    DriverSetupDialog dialog(
        [&](std::function<void(LoopbackOutcome)> done) {
            PulseLoopbackDevice::create(queue, std::move(done));
        },
        [] { return false; });
    dialog.show();
    QTest::mouseClick(createButton(dialog), Qt::LeftButton);
    QElapsedTimer clock;
    clock.start();
    // Polls every 20 ms for up to 10 s, because the real connection attempt answers
    // asynchronously.
    while (!status(dialog).startsWith("No sound server") && clock.elapsed() < 10000) {
        QTest::qWait(20);
    }
    EXPECT_TRUE(status(dialog).startsWith("No sound server answers"))
        << status(dialog).toStdString();
    EXPECT_TRUE(createButton(dialog)->isEnabled());
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace qv
