/*
 * Stores the files of an export so that each appears under its final name only once complete.
 * Starting a numbered file or the period file first closes the one in progress, then creates a
 * temporary file that append fills; closeOpen flushes it to disk and renames it. These methods
 * share open_, which is empty between files, while periodPublished_ records that the period file
 * was already saved by this object and must be continued when opened again. A failed save, or
 * destruction with a file open, removes the temporary file.
 */
#include "daisy_export_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "morvane/device/anaf_xml.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"

namespace morvane::device::detail {

namespace {

constexpr mode_t kNumberedMode = 0666;
constexpr mode_t kPeriodMode = 0644;

Error withPath(std::string_view prefix, const std::string &path, const Error &cause) {
    return Error(fmt::format("{} {}: {}", prefix, path, cause.text()), cause);
}

} // namespace

DaisyExportFiles::DaisyExportFiles(std::string folder, NumberedName numberedName)
    : folder_(std::move(folder)), numberedName_(std::move(numberedName)) {}

DaisyExportFiles::~DaisyExportFiles() { drop(); }

Result<DaisyExportFiles::OpenFile> DaisyExportFiles::create(const std::string &name, bool period) {
    namespace fs = std::filesystem;
    // The temporary file lies in the same folder as the final one, since rename cannot move a file
    // across file systems.
    OpenFile f{name, (fs::path(folder_) / name).string(),
               (fs::path(folder_) / (".morvane-" + name + ".tmp")).string(), -1, period};
    f.fd = ::open(f.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  period ? kPeriodMode : kNumberedMode);
    if (f.fd < 0)
        return systemError("open", f.temp, errno);
    return f;
}

Result<std::string> DaisyExportFiles::startNumbered(uint32_t number) {
    TRY(closeOpen());
    auto made = create(numberedName_(number), false);
    if (!made.ok())
        return Error::wrap(made.error(), "problema la creare fisier");
    open_ = std::move(*made);
    return open_->name;
}

Result<std::string> DaisyExportFiles::openPeriod() {
    TRY(closeOpen());
    const std::string name(kPeriodFileName);
    auto made = create(name, true);
    if (!made.ok())
        return withPath("problema la crearea fisierului",
                        (std::filesystem::path(folder_) / name).string(), made.error());
    open_ = std::move(*made);
    // create gives an empty temporary file, and the later rename replaces the published one, so
    // its earlier content must be copied in first or it would be lost.
    if (periodPublished_) {
        // Reopened within this export: it goes on from what this export wrote into it.
        auto earlier = ReadContentFromFile(open_->path);
        Status copied = earlier.ok() ? util::WriteAll(open_->fd, *earlier, open_->temp)
                                     : Status(earlier.error());
        if (!copied.ok()) {
            std::string path = open_->path;
            drop();
            return withPath("problema la crearea fisierului", path, copied.error());
        }
    }
    return name;
}

Status DaisyExportFiles::append(std::string_view bytes) {
    if (!open_)
        return okStatus();
    if (auto written = util::WriteAll(open_->fd, bytes, open_->temp); !written.ok())
        return withPath("problema la scriere in fisier", open_->path, written.error());
    return okStatus();
}

Status DaisyExportFiles::closeOpen() {
    if (!open_)
        return okStatus();
    OpenFile f = std::move(*open_);
    // Cleared before any step can fail, so the destructor cannot close the same descriptor a
    // second time.
    open_.reset();
    Status done;
    if (::fsync(f.fd) != 0)
        done = systemError("fsync", f.temp, errno);
    // The descriptor is closed even after a failed fsync, but the first error is the one kept, and
    // the rename runs only if both steps succeeded.
    if (::close(f.fd) != 0 && done.ok())
        done = systemError("close", f.temp, errno);
    if (done.ok() && std::rename(f.temp.c_str(), f.path.c_str()) != 0)
        done = systemError("rename", f.temp, errno);
    if (!done.ok()) {
        ::unlink(f.temp.c_str());
        return withPath("problema la salvare fisier", f.path, done.error());
    }
    if (f.period)
        periodPublished_ = true;
    return okStatus();
}

void DaisyExportFiles::drop() {
    if (!open_)
        return;
    ::close(open_->fd);
    ::unlink(open_->temp.c_str());
    open_.reset();
}

} // namespace morvane::device::detail
