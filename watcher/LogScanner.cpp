/*
 * Each ScanStep passes what it reads to the burst buffer and the echo; once both markers have been
 * seen, ReadIds turns the bytes behind them into ids and label texts.
 */
#include "LogScanner.hpp"

#include <utility>

LogScanner::LogScanner(Clock readClock, Echo echoTo) : clock(std::move(readClock)), echo(std::move(echoTo)) {}

void LogScanner::ScanStep(const PipeRead& read)
{
    const std::uint64_t now = clock();
    if (now - LastReadTick > BurstGapMs) {
        LogBuffer.Clear();
        echo("\n\n");
    }
    // Stored before the read, so a step that reads nothing still restarts the gap.
    LastReadTick = now;

    char bytes[ReadSize];
    const ssize_t count = read(bytes, sizeof bytes);
    if (count <= 0) return;
    const auto size = static_cast<std::size_t>(count);
    const std::string_view text(bytes, size);
    LogBuffer.Append(text);
    echo(text);

    const auto vendor = LogBuffer.VendorValue();
    const auto product = LogBuffer.ProductValue();
    // Holds again at each later read of the burst, so a value cut by a read, such as "04" of
    // "046d", is replaced when the rest arrives.
    if (vendor && product) {
        CaptionPending = true;
        ReadIds(*vendor, *product);
    }
}

void LogScanner::ReadIds(std::string_view vendorText, std::string_view productText)
{
    const auto vid = ParseInteger("0x" + std::string(vendorText));
    const auto pid = ParseInteger("0x" + std::string(productText));
    // One unreadable value resets both, so ids of two devices never mix.
    if (!vid || !pid) {
        Label1Text = "vid = 0x0000";
        Label2Text = "pid = 0x0000";
        CurrentVid = CurrentPid = NoDeviceId;
        return;
    }
    Label1Text = "vid = 0x" + FormatHexId(*vid, 4);
    Label2Text = "pid = 0x" + FormatHexId(*pid, 4);
    CurrentVid = *vid;
    CurrentPid = *pid;
}
