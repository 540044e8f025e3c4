/*
 * Gives the process its own view of /etc by stacking mounts: a tmpfs for the overlay's layers, the
 * overlay over /etc, then a second tmpfs on the rules directory. The read-only switch remounts
 * that last tmpfs, so it needs a setup that succeeded first.
 */
#include "PrivateSystem.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* RulesDirectory = "/etc/udev/rules.d";

std::string Failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void RemoveScratch(const std::string& scratch)
{
    ::umount2(scratch.c_str(), MNT_DETACH);
    ::rmdir(scratch.c_str());
}

} // namespace

std::optional<std::string> EnterPrivateSystem()
{
    // A static local, so the steps run once; later calls get the same answer, a failure included,
    // and stack no second overlay.
    static std::optional<std::string> outcome = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root to write system files in a private mount namespace";
        if (::unshare(CLONE_NEWNS) != 0) return Failure("unshare(CLONE_NEWNS)");
        // A new namespace can still propagate mounts to the one it was copied from; making the
        // whole tree private stops that before anything is mounted.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failure("private /");

        // The overlay's upper layer lives on a tmpfs, so nothing written reaches the host's disk.
        char scratchTemplate[] = "/tmp/korvane-etc-XXXXXX";
        if (!::mkdtemp(scratchTemplate)) return Failure("mkdtemp");
        const std::string scratch = scratchTemplate;
        if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            ::rmdir(scratch.c_str());
            return Failure("tmpfs for /etc overlay");
        }
        ::mkdir((scratch + "/upper").c_str(), 0755);
        ::mkdir((scratch + "/work").c_str(), 0755);
        // The overlay needs its upper and work directories on one filesystem, hence both sit in
        // the scratch tmpfs.
        const std::string options = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
            // Taken before the cleanup, whose own calls may overwrite errno.
            auto reason = Failure("overlay on /etc");
            RemoveScratch(scratch);
            return reason;
        }
        // The overlay keeps its own reference to the scratch mount; the host keeps no empty folder.
        RemoveScratch(scratch);
        ::mkdir("/etc/udev", 0755);
        ::mkdir(RulesDirectory, 0755);
        if (::mount("tmpfs", RulesDirectory, "tmpfs", 0, "mode=0755") != 0) return Failure("tmpfs on rules.d");
        return std::nullopt;
    }();
    return outcome;
}

void SetRulesDirectoryReadOnly(bool readOnly)
{
    const unsigned long flags = MS_REMOUNT | (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
    if (::mount("tmpfs", RulesDirectory, "tmpfs", flags, "mode=0755") != 0)
        throw std::runtime_error(Failure("remount rules.d"));
}
