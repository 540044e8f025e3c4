#include "RuleWriter.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string LowerHexId(DeviceId id)
{
    std::string text = FormatHexId(id, 4);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void ReportId(std::FILE* out, const char* name, DeviceId id)
{
    std::fprintf(out, "%s = 0x%s (0d%d)\n", name, FormatHexId(id, 4).c_str(), static_cast<int>(id));
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// udev reads only names ending in ".rules"; the temporary name starts with a dot and ends with
// mkstemp's random tail, so udev never sees a half-written rule, and rename() swaps it in whole.
bool ReplaceFileAtomically(const std::string& path, const std::string& content)
{
    const std::string dir = DirectoryOf(path);
    std::string temp = dir + "/." + BaseNameOf(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; the rule is in place either way, so this cannot fail the write.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

std::string RuleLine(DeviceId vid, DeviceId pid)
{
    return "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"" + LowerHexId(vid) + "\", ATTRS{idProduct}==\"" + LowerHexId(pid) +
           "\", MODE=\"0664\", GROUP=\"plugdev\"\n";
}

int RunRuleWriter(std::string_view vidText, std::string_view pidText, const std::string& rulesPath, std::FILE* out)
{
    int RuleWriterStatus = RuleWriterExit::InvalidArgument;
    const auto vid = ParseInteger(vidText);
    const auto pid = ParseInteger(pidText);
    if (!vid || !pid) return RuleWriterStatus;
    RuleWriterStatus = RuleWriterExit::Ok;

    std::fputs("\n", out);
    ReportId(out, "vid", *vid);
    ReportId(out, "pid", *pid);
    std::fputs("\n", out);

    if (*vid == NoDeviceId || *pid == NoDeviceId) {
        RuleWriterStatus = RuleWriterExit::EraseFailed;
        struct stat info = {};
        if (::stat(rulesPath.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                if (::unlink(rulesPath.c_str()) != 0) return RuleWriterStatus;
                std::fputs("rule file deleted ok\n\n", out);
            }
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            // Whether a rule exists is unknown, so "nothing to erase" would be a guess. A link that
            // loops (ELOOP) leads nowhere, like a dangling one: no rule.
            return RuleWriterStatus;
        }
        return RuleWriterExit::Ok;
    }

    RuleWriterStatus = RuleWriterExit::WriteFailed;
    if (!ReplaceFileAtomically(rulesPath, RuleLine(*vid, *pid))) return RuleWriterStatus;
    RuleWriterStatus = RuleWriterExit::Ok;
    std::fputs("rule file updated ok\n\n", out);
    return RuleWriterStatus;
}

void RuleWriter(int argc, char** argv)
{
    if (argc != 3) return;
    std::exit(RunRuleWriter(argv[1], argv[2], RulesFilePath, stdout));
}
