// The main() of a test program whose tests need Qt widgets: one QApplication for the whole
// program, as Qt allows only one per process. A test area's main.cpp includes this and nothing
// else.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // ctest sets the offscreen platform for the runs; listing the tests happens without it, and
    // without a display Qt would abort.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
