#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <iostream>
#include <memory>

#include "tests/Desktop/XDisplay.h"

// The desktop tests run the program's window on a real X server: each run starts a private
// Xvfb with a window manager, and Qt's X11 platform draws on it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    }
    if (listing) {
        return RUN_ALL_TESTS();
    }
    qv::testing::XDisplay display;
    if (!display.ok()) {
        std::cerr << "desktop tests: " << display.error() << "\n";
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Tray icons go to the display's own tray (XEmbed), not to a session bus's watcher.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    int code = 0;
    {
        QApplication app(argc, argv);
        code = RUN_ALL_TESTS();
    }
    return code;
}
