#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtkmm/application.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no display: run these tests through tools/with-x-session\n");
        return 1;
    }
    ::setenv("NO_AT_BRIDGE", "1", 1); // read in-process here; the accessibility bus is for the end-to-end tests
    auto application = Gtk::Application::create("io.korvane.WindowTests", Gio::APPLICATION_NON_UNIQUE);
    application->register_application();
    return RUN_ALL_TESTS();
}
