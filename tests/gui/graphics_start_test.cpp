/*
 * Checks the sentence that tells a user why the graphics did not start, and how the wanted
 * platforms are read from the command line or the environment. The first test fills
 * GraphicsStartFacts by hand, so no display is needed. The second changes QT_QPA_PLATFORM for the
 * whole process and must put it back at its end.
 */
#include "gui/graphics_start.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::gui {
namespace {

const std::vector<std::string> kInstalled = {"offscreen", "vnc", "xcb"};

struct FailureCase {
    std::vector<std::string> requested;
    bool onCommandLine;
    const char* display;
    const char* waylandDisplay;
    const char* said;  // what Qt said
    const char* reason;
};

TEST(GraphicsStartFailure, SaysWhyInTheUsersWords) {
    // A request of which nothing is installed is reported before any display trouble: "wayland"
    // with "nosuch" names both, though DISPLAY is empty too. One installed name is enough to pass
    // on to the display, as "wayland" with "xcb" shows. Names match in either case, so "XCB"
    // counts as installed.
    const std::vector<FailureCase> cases = {
        {{}, false, "", "", "", "no display is set (the environment variable DISPLAY is empty)."},
        {{}, false, "", "wayland-0", "",
         "no display is set (the environment variable DISPLAY is empty)."},
        {{"xcb"}, false, ":3", "", "", "the display \":3\" cannot be opened."},
        {{"XCB"}, true, ":3", "", "", "the display \":3\" cannot be opened."},
        {{"nosuch"}, false, ":0", "", "",
         "there is no graphics platform \"nosuch\", as asked for by the environment variable "
         "QT_QPA_PLATFORM; the platforms installed are offscreen, vnc and xcb."},
        {{"nosuch"}, true, ":0", "", "",
         "there is no graphics platform \"nosuch\", as asked for with -platform on the command "
         "line; the platforms installed are offscreen, vnc and xcb."},
        {{"wayland", "nosuch"}, false, "", "", "",
         "there is no graphics platform \"wayland\" or \"nosuch\", as asked for by the "
         "environment "
         "variable QT_QPA_PLATFORM; the platforms installed are offscreen, vnc and xcb."},
        {{"wayland", "xcb"}, false, "", "", "",
         "no display is set (DISPLAY and WAYLAND_DISPLAY are both empty)."},
        {{"vnc"}, false, "", "", "Address in use",
         "the graphics platform \"vnc\" did not start (Address in use)."},
    };
    for (const FailureCase& c : cases) {
        GraphicsStartFacts facts;
        facts.requested = c.requested;
        facts.requestedOnCommandLine = c.onCommandLine;
        facts.installed = kInstalled;
        facts.display = c.display;
        facts.waylandDisplay = c.waylandDisplay;
        facts.qtMessage = c.said;
        EXPECT_EQ(graphicsStartFailure(facts),
                  std::string("The graphics could not start: ") + c.reason);
    }
    // With installed left empty, the sentence ends by saying so instead of listing platforms.
    GraphicsStartFacts none;
    none.requested = {"xcb"};
    EXPECT_EQ(graphicsStartFailure(none),
              "The graphics could not start: there is no graphics platform \"xcb\", as asked "
              "for by the environment variable QT_QPA_PLATFORM; no graphics platform is "
              "installed.");
}

TEST(RequestedPlatforms, CommandLineBeforeEnvironmentWithoutOptions) {
    const char* saved = std::getenv("QT_QPA_PLATFORM");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved serves
    // only to tell an unset variable from an empty one.
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("QT_QPA_PLATFORM", "wayland;xcb:dpi=96", 1);
    // Starts as true, so the first block proves that the function itself writes false.
    bool onCommandLine = true;
    char program[] = "quillmere", flag[] = "-platform", name[] = "vnc:size=800x600",
         doubleFlag[] = "--platform", other[] = "offscreen", word[] = "extra";
    {
        char* argv[] = {program, word};
        // The variable is split at the semicolon and each name cut at its colon, so "xcb:dpi=96"
        // gives "xcb".
        EXPECT_EQ(requestedPlatforms(2, argv, &onCommandLine),
                  (std::vector<std::string>{"wayland", "xcb"}));
        EXPECT_FALSE(onCommandLine);
    }
    {
        char* argv[] = {program, flag, name, word};
        EXPECT_EQ(requestedPlatforms(4, argv, &onCommandLine), std::vector<std::string>{"vnc"});
        EXPECT_TRUE(onCommandLine);
    }
    {
        char* argv[] = {program, flag, name, doubleFlag, other};
        // Of two options the later one wins, two dashes work like one, and the flag pointer may be
        // null.
        EXPECT_EQ(requestedPlatforms(5, argv, nullptr), std::vector<std::string>{"offscreen"});
    }
    {
        char* argv[] = {program, flag};  // an option without its value names nothing
        // The result falls back to the environment's list.
        EXPECT_EQ(requestedPlatforms(2, argv, &onCommandLine),
                  (std::vector<std::string>{"wayland", "xcb"}));
    }
    if (saved != nullptr) {
        ::setenv("QT_QPA_PLATFORM", keep.c_str(), 1);
    } else {
        ::unsetenv("QT_QPA_PLATFORM");
    }
}

}  // namespace
}  // namespace qm::gui
