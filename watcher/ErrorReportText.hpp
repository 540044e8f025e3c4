#pragma once

#include <string>

// The text of the report for an error that left an event handler, with a full stop after the
// message and the two choices the dialog offers.
std::string ErrorReportText(const std::string& message);
