// The package: a ZIP whose top level holds "morvane-app" and "morvane-driver". It is streamed
// into a private stage folder in the install folder (locked while this process works in it),
// checked against its minisign signature, inspected by the release archive's rules before
// anything is extracted, extracted beside it, and its driver must answer "-v" before the
// register is claimed or the driver stopped. The install is in install.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "morvane/app/update.h"
#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "morvane/updater/updater.h"
#include "morvane/util/posix.h"
#include "stage.h"

namespace morvane::app {

namespace {

Result<uint64_t> statvfsFreeSpace(const std::string &folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return systemError("statvfs", folder, errno);
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

} // namespace

std::function<Result<uint64_t>(const std::string &)> freeSpaceFunc = statvfsFreeSpace;

StagedPackage::StagedPackage(StagedPackage &&other) noexcept
    : stage(std::exchange(other.stage, {})), lock(std::move(other.lock)),
      package(std::move(other.package)), payload(std::move(other.payload)),
      signature(std::move(other.signature)), version(std::move(other.version)),
      files(std::move(other.files)) {}

StagedPackage &StagedPackage::operator=(StagedPackage &&other) noexcept {
    if (this != &other) {
        if (!stage.empty())
            RemoveStage(stage);
        stage = std::exchange(other.stage, {});
        lock = std::move(other.lock);
        package = std::move(other.package);
        payload = std::move(other.payload);
        signature = std::move(other.signature);
        version = std::move(other.version);
        files = std::move(other.files);
    }
    return *this;
}

StagedPackage::~StagedPackage() {
    if (!stage.empty())
        RemoveStage(stage);
}

Result<StagedPackage> UpdateChecker::download(const Context &ctx, const FoundUpdate &update) const {
    const UpdateLimits &limits = settings_.limits;
    updater::ReleaseClient http = client();
    auto parts = util::ParseUrl(update.url);
    if (!parts.ok() || parts->scheme != "https" || !http.allows(parts->host))
        return Error("adresa pachetului nu este permisă: " + quote(update.url));

    // A folder that cannot take the stage cannot take the install either: found out now, while
    // the driver still runs.
    StagedPackage staged;
    std::string tmpl = settings_.install_folder + "/" + std::string(kStagePrefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return Error::wrap(systemError("mkdir", tmpl, errno),
                           "folderul aplicației nu permite actualizarea");
    staged.stage = tmpl;
    // Locked before anything goes into it: a start of another instance leaves it alone.
    staged.lock = TRY(util::OpenFile(staged.stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (::flock(staged.lock.get(), LOCK_EX | LOCK_NB) != 0)
        return systemError("flock", staged.stage, errno);
    staged.version = update.version;
    staged.signature = update.signature;
    staged.package = staged.stage + "/package.zip";

    auto opened = util::OpenFile(staged.package, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!opened.ok())
        return opened.error();
    util::UniqueFd file = std::move(*opened);
    bool started = false;
    updater::DownloadSink sink{
        .open = {},
        .write =
            [&](std::string_view chunk) {
                if (!std::exchange(started, true))
                    installStepFunc("download");
                return util::WriteAll(file.get(), chunk, staged.package);
            },
    };
    updater::FetchTexts texts = fetchTexts("pachetul");
    texts.status = "Download request failed with status: ";
    TRY(updater::downloadStreamed(ctx, http, update.url,
                                  {.texts = std::move(texts),
                                   .accept = "application/octet-stream",
                                   .limit = limits.package_size,
                                   .statuses = updater::AcceptedStatus::Any2xx,
                                   .checkDeclared = true,
                                   .time = limits.package_time},
                                  sink));
    if (::fsync(file.get()) != 0)
        return systemError("sync", staged.package, errno);
    TRY(file.close(staged.package));

    TRY(updater::verifyMinisignFile(staged.package, staged.signature, key_file_, "pachetului",
                                    "pachetului descarcat"));
    updater::releaseTarget target{updater::BuildOS(), updater::BuildArch(), "", "", kAppFile};
    updater::Inspection inspected =
        TRY(updater::inspectArchive(staged.package, target, limits.package_size));
    uint64_t total = 0;
    bool hasDriver = false;
    for (const auto &e : inspected.entries) {
        total += e.size;
        hasDriver = hasDriver || e.relativePath == kDriverFile;
    }
    if (!hasDriver)
        return Error("pachetul trebuie să conțină fișierul \"morvane-driver\" la rădăcină");
    // Still to be written: the extracted files and their installed copies.
    uint64_t room = TRY(freeSpaceFunc(settings_.install_folder));
    if (room < 2 * total)
        return Error("în folderul aplicației nu este loc pentru actualizare: sunt necesari " +
                     std::to_string(2 * total) + " bytes, sunt liberi " + std::to_string(room));
    staged.payload = staged.stage + "/payload";
    if (::mkdir(staged.payload.c_str(), 0700) != 0)
        return systemError("mkdir", staged.payload, errno);
    TRY(updater::extractArchive(staged.package, staged.payload, inspected.entries));

    auto output =
        updater::commandOutputFunc(staged.payload + "/" + std::string(kDriverFile), {"-v"});
    if (!output.ok())
        return Error::wrap(output.error(), "driverul din pachet nu răspunde la -v");
    if (auto reported = updater::parseVersionOutput(*output); !reported.ok())
        return Error::wrap(reported.error(), "driverul din pachet nu răspunde la -v");

    // The driver first, the application last, everything else between in archive order.
    for (const auto &e : inspected.entries)
        staged.files.push_back({e.relativePath, static_cast<unsigned>(e.mode), e.modified});
    std::stable_partition(
        staged.files.begin(), staged.files.end(),
        [](const StagedPackage::File &f) { return f.relative_path == kDriverFile; });
    std::stable_partition(staged.files.begin(), staged.files.end(),
                          [](const StagedPackage::File &f) { return f.relative_path != kAppFile; });
    installStepFunc("staged");
    return staged;
}

} // namespace morvane::app
