/*
 * Adds the full stop only where the message lacks one; an empty message becomes a lone stop.
 */
#include "ErrorReportText.hpp"

std::string ErrorReportText(const std::string& message)
{
    std::string text = message;
    if (text.empty() || text.back() != '.') text += '.';
    return text + "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";
}
