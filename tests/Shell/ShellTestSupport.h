#pragma once

// Widget tests of the shell run real widgets on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::testing {

class ShellWidgetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!QApplication::instance()) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            static int argc = 1;
            static char name[] = "ShellTests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
    }

    // Keeps a picture of the widget where QUORVANTA_SCREENSHOT_DIR says, to look at.
    static void saveScreenshot(const QImage& image, const std::string& name) {
        if (const char* folder = std::getenv("QUORVANTA_SCREENSHOT_DIR")) {
            std::filesystem::create_directories(folder);
            image.save(QString::fromStdString((std::filesystem::path(folder) / name).string()));
        }
    }
};

}  // namespace qv::testing
