// The package: a ZIP whose top level holds "morvane-app" and "morvane-driver". It is streamed
// into a private stage folder in the install folder, checked against its minisign signature,
// inspected by the release archive's rules before anything is extracted, extracted beside it,
// and its driver must answer "-v" before the register is claimed or the driver stopped. The
// install replaces the driver, then the application, each by a synced sibling renamed over it;
// every installed file is backed up first, so that a failure puts every one of them back.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "morvane/app/update.h"
#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "morvane/updater/updater.h"
#include "morvane/util/posix.h"

namespace morvane::app {

namespace {

constexpr std::string_view kAppFile = "morvane-app";
constexpr std::string_view kDriverFile = "morvane-driver";
// The reserved prefix of the updater's own folders: no package may name it.
constexpr std::string_view kStagePrefix = ".morvane-update-app-";

Result<uint64_t> statvfsFreeSpace(const std::string &folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return systemError("statvfs", folder, errno);
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void removeTree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// One installed file and what the install did to it.
struct Step {
    std::string destination, backup;
    bool existed = false;
    bool replaced = false;
};

// Puts every file touched back as it was: a backed-up one from its backup, a new one removed.
Status rollBack(const std::vector<Step> &steps) {
    std::vector<Error> failures;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (!it->replaced)
            continue;
        if (it->existed) {
            if (auto restored = updater::restoreBackup(it->backup, it->destination); !restored.ok())
                failures.push_back(Error::wrap(restored.error(), "restaurare " + it->destination));
        } else if (::unlink(it->destination.c_str()) != 0 && errno != ENOENT) {
            failures.push_back(systemError("remove", it->destination, errno));
        }
    }
    if (failures.empty())
        return okStatus();
    return Error::join(std::move(failures));
}

} // namespace

std::function<Result<uint64_t>(const std::string &)> freeSpaceFunc = statvfsFreeSpace;

StagedPackage::StagedPackage(StagedPackage &&other) noexcept
    : stage(std::exchange(other.stage, {})), package(std::move(other.package)),
      payload(std::move(other.payload)), signature(std::move(other.signature)),
      version(std::move(other.version)), files(std::move(other.files)) {}

StagedPackage &StagedPackage::operator=(StagedPackage &&other) noexcept {
    if (this != &other) {
        if (!stage.empty())
            removeTree(stage);
        stage = std::exchange(other.stage, {});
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
        removeTree(stage);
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
    staged.version = update.version;
    staged.signature = update.signature;
    staged.package = staged.stage + "/package.zip";

    auto opened = util::OpenFile(staged.package, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!opened.ok())
        return opened.error();
    util::UniqueFd file = std::move(*opened);
    const Error tooLarge("pachetul depășește limita de " + std::to_string(limits.package_size) +
                         " bytes");
    std::optional<Error> own;
    uint64_t received = 0;
    util::HeadCheck head = [&](const util::HttpsResponse &h) -> Status {
        if (auto n = h.declaredLength(); n && *n > limits.package_size) {
            own = tooLarge;
            return *own;
        }
        return okStatus();
    };
    util::BodyWriter writer = [&](std::string_view chunk) -> Status {
        if (received + chunk.size() > limits.package_size) {
            own = tooLarge;
            return *own;
        }
        received += chunk.size();
        if (auto written = util::WriteAll(file.get(), chunk, staged.package); !written.ok()) {
            own = written.error();
            return *own;
        }
        return okStatus();
    };
    Context limited = Context::WithTimeout(ctx, limits.package_time);
    auto answer = http.get(limited, update.url, "application/octet-stream", 0, head, writer);
    if (!answer.ok()) {
        if (own && answer.error().is(*own))
            return *own;
        return Error::wrap(answer.error(), "pachetul nu a putut fi descărcat");
    }
    if (answer->status < 200 || answer->status > 299)
        return Error("Download request failed with status: " + answer->statusText());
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
    return staged;
}

Status UpdateChecker::install(StagedPackage &package) const {
    StagedPackage owned = std::move(package); // the stage goes whatever happens
    TRY(updater::verifyMinisignFile(owned.package, owned.signature, key_file_, "pachetului",
                                    "pachetului descarcat"));
    std::string backups = owned.stage + "/backup";
    TRY(updater::makeFolders(backups, 0700));

    // Every installed file is copied aside before the first one is replaced.
    std::vector<Step> steps;
    for (const auto &f : owned.files) {
        Step step;
        step.destination =
            TRY(updater::secureDestination(settings_.install_folder, f.relative_path));
        struct stat st {};
        if (::lstat(step.destination.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return Error("destinația " + quote(f.relative_path) + " nu este un fișier normal");
            step.existed = true;
            step.backup = TRY(updater::secureDestination(backups, f.relative_path));
            if (auto saved = updater::copyRegularFile(step.destination, step.backup, 0, {});
                !saved.ok())
                return Error::wrap(saved.error(), "backup");
        } else if (errno != ENOENT) {
            return systemError("lstat", step.destination, errno);
        }
        steps.push_back(std::move(step));
    }

    for (size_t i = 0; i < owned.files.size(); ++i) {
        const auto &f = owned.files[i];
        Step &step = steps[i];
        auto source = updater::secureDestination(owned.payload, f.relative_path);
        Result<std::string> sibling =
            source.ok() ? updater::prepareSibling(*source, step.destination,
                                                  static_cast<mode_t>(f.mode), f.modified)
                        : Result<std::string>(source.error());
        Status replaced = sibling.ok() ? updater::replaceFileFunc(*sibling, step.destination)
                                       : Status(sibling.error());
        if (replaced.ok()) {
            step.replaced = true;
            continue;
        }
        if (sibling.ok())
            ::unlink(sibling->c_str());
        // The file whose replacement failed is put back too: a rename that failed may still
        // have left it missing.
        step.replaced = step.existed;
        Error failed = Error::wrap(replaced.error(), "instalare " + quote(f.relative_path));
        if (auto restored = rollBack(steps); !restored.ok())
            return Error::join({failed, Error::wrap(restored.error(), "restaurare backup")});
        return failed;
    }
    return okStatus();
}

} // namespace morvane::app
