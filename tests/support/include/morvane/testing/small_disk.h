// A small file system for the full-disk cases: a tmpfs mounted in a mount namespace of the
// test process alone (the drivers and simulators it starts afterwards inherit it), gone with
// the process. It is filled by a file of its own and emptied again to give the space back.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace morvane::testing {

class SmallDisk {
public:
    // Mounts a tmpfs of `kib` KiB on `folder` (created when missing). Call it before the test
    // starts a thread: a process that shares its file-system state cannot leave its namespace.
    // `failure` is empty when it worked.
    // A test that starts threads before it mounts calls Isolate first, before any thread.
    SmallDisk(const std::filesystem::path &folder, int kib) : folder_(folder) {
        std::filesystem::create_directories(folder);
        failure = Isolate();
        if (failure.empty() &&
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0,
                    ("size=" + std::to_string(kib) + "k,mode=0755").c_str()) != 0)
            failure = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    }

    // Moves the process into a mount namespace of its own, once; empty when it worked.
    static std::string Isolate() {
        static const std::string failed = [] {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string("cannot make a mount namespace: ") + std::strerror(errno);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make the mounts private: ") + std::strerror(errno);
            return std::string();
        }();
        return failed;
    }

    // Writes the filler until no byte more fits; then gives `pages` pages of 4 KiB back.
    void fill(int pages = 0) const {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        static const std::string chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        off_t size = ::lseek(fd, 0, SEEK_END);
        int cut = ::ftruncate(fd, std::max<off_t>(0, size - off_t{4096} * pages));
        (void)cut;
        ::close(fd);
    }
    // Gives all the space back.
    void empty() const { std::filesystem::remove(filler()); }

    std::string failure;
    // The filler's name, in the mounted folder.
    static constexpr const char *kFiller = ".plin";

private:
    std::filesystem::path filler() const { return folder_ / kFiller; }
    std::filesystem::path folder_;
};

} // namespace morvane::testing
