/*
 * Runs a table of messages through ErrorReportText and compares each whole result: the message,
 * closed by one full stop, then the fixed choices.
 */
#include "ErrorReportText.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ErrorReport, AddsAFullStopOnlyWhenMissing)
{
    const std::string choices = "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";
    struct {
        const char* message;
        std::string text;
    } cases[] = {
        {"Executable not found: \"sh\"", "Executable not found: \"sh\"." + choices},
        {"Failed to Fork process", "Failed to Fork process." + choices},
        {"already ended.", "already ended." + choices},
        {"", "." + choices},
    };
    // A failed row doesn't stop the later ones; the empty message must yield a lone full stop
    // before the choices.
    for (const auto& c : cases) EXPECT_EQ(ErrorReportText(c.message), c.text) << c.message;
}

} // namespace
