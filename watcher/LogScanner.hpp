#pragma once

#include "BurstBuffer.hpp"
#include "IdText.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Finds the USB device attached last in kernel log text that arrives piece by piece. Text that
// comes with gaps of at most BurstGapMs is one burst and is searched as a whole, so a line that
// arrives in pieces is still found; within a burst the first "idVendor=" and "idProduct=" win.
class LogScanner {
public:
    static constexpr std::uint64_t BurstGapMs = 300;
    static constexpr std::size_t ReadSize = 127;

    // Reads up to max bytes from the log pipe; returns how many (0 or less: nothing).
    using PipeRead = std::function<ssize_t(char* buffer, std::size_t max)>;
    using Clock = std::function<std::uint64_t()>;
    // Takes everything read, and the two line ends that start a burst.
    using Echo = std::function<void(std::string_view text)>;

    LogScanner(Clock readClock, Echo echoTo);

    // One polling step: at most one read of ReadSize bytes. Never waits and never throws.
    void ScanStep(const PipeRead& read);

    BurstBuffer LogBuffer;
    std::uint64_t LastReadTick = 0;
    DeviceId CurrentVid = NoDeviceId;
    DeviceId CurrentPid = NoDeviceId;
    bool CaptionPending = true;
    std::string Label1Text = "vid = 0x0000";
    std::string Label2Text = "pid = 0x0000";

private:
    void ReadIds(std::string_view vendorText, std::string_view productText);

    Clock clock;
    Echo echo;
};
