// The install of a staged package, and its completion or undoing at the next start when the
// process ended in the middle of it.
//
// Every installed file that the package replaces is first copied aside into the stage
// ("backup"). The journal "install.json" is then written into the stage, and only then are the
// files replaced, the driver first and the application last, each by a synced sibling renamed
// over it. Once the application is in place the journal goes, then the stage. A start that
// finds a journal knows that a process ended while files were being replaced, and makes every
// file match the installed application, which is the program that runs: when the application
// is already the package's, the files are taken from the package; when it is not, the files
// replaced before it are put back from their copies. Either way the two programs beside each
// other are of one version again before any driver is started.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "morvane/app/update.h"
#include "morvane/core/discard.h"
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"
#include "stage.h"

namespace morvane::app {

namespace {

constexpr std::string_view kJournal = "install.json";
// The temporary siblings of the install's file steps.
constexpr std::string_view kSiblingPrefix = ".morvane-install-";

// One file of the package and what the install did to it.
struct Step {
    std::string relative_path, destination, backup;
    bool existed = false;
    bool replaced = false;
};

// Puts every file replaced back as it was, the last one first: a backed-up one from its backup,
// a new one removed. A file that cannot be put back does not stop the others.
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
        installStepFunc("undo " + it->relative_path);
    }
    if (failures.empty())
        return okStatus();
    return Error::join(std::move(failures));
}

// The installed file replaced by a synced copy of `source` renamed over it (a mode of 0 and a
// zero time keep the source's own).
Status replaceWith(const std::string &source, const Step &step, mode_t mode,
                   updater::FileTime time) {
    std::string sibling = TRY(updater::prepareSibling(source, step.destination, mode, time));
    installStepFunc("copied " + step.relative_path);
    if (auto replaced = updater::replaceFileFunc(sibling, step.destination); !replaced.ok()) {
        ::unlink(sibling.c_str());
        return replaced;
    }
    return okStatus();
}

Status syncFolders(const std::set<std::string> &folders) {
    for (const auto &folder : folders)
        TRY(util::SyncFolder(folder));
    return okStatus();
}

std::string journalPath(const std::string &stage) { return stage + "/" + std::string(kJournal); }

// {"version": "2.0.2", "files": [{"path": "morvane-driver", "existed": true}, ...]}, the files
// in the order of the install.
Status writeJournal(const std::string &stage, const std::string &version,
                    const std::vector<Step> &steps) {
    JsonArray files;
    for (const auto &s : steps)
        files.push_back(Json::object({{"path", s.relative_path}, {"existed", s.existed}}));
    std::string text =
        TRY(WriteJson(Json::object({{"version", version}, {"files", Json::array(files)}})));
    TRY(WriteFileAtomically(journalPath(stage), text, 0600));
    return util::SyncFolder(stage);
}

Status dropJournal(const std::string &stage) {
    std::string path = journalPath(stage);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return systemError("remove", path, errno);
    return util::SyncFolder(stage);
}

struct Journal {
    std::string version;
    std::vector<Step> files;
};

// The journal of a stage, its paths checked as the package's were, with the places of each file
// in the install folder, the payload and the backups.
Result<Journal> readJournal(const std::string &install, const std::string &stage) {
    std::string path = journalPath(stage);
    std::string text = TRY(ReadContentFromFile(path));
    const Error invalid("jurnalul instalării " + quote(path) + " nu este valid");
    auto parsed = ParseJson(text);
    if (!parsed.ok())
        return Error::wrap(parsed.error(), invalid.text());
    const JsonNode *version = parsed->exactMember("version");
    const JsonNode *files = parsed->exactMember("files");
    if (parsed->kind != JsonKind::Object || !version || version->kind != JsonKind::String ||
        !files || files->kind != JsonKind::Array)
        return invalid;
    Journal journal;
    journal.version = version->text;
    for (const auto &f : files->items) {
        const JsonNode *name = f.exactMember("path");
        const JsonNode *existed = f.exactMember("existed");
        if (f.kind != JsonKind::Object || !name || name->kind != JsonKind::String || !existed ||
            existed->kind != JsonKind::Bool)
            return invalid;
        auto checked = updater::validateArchivePath(name->text);
        if (!checked.ok() || checked->folder)
            return invalid;
        Step step;
        step.relative_path = checked->clean;
        step.existed = existed->boolean;
        step.destination = TRY(updater::secureDestination(install, step.relative_path));
        step.backup = TRY(updater::secureDestination(stage + "/backup", step.relative_path));
        journal.files.push_back(std::move(step));
    }
    return journal;
}

Status readFully(int fd, char *buf, size_t size, size_t *got, const std::string &path) {
    *got = 0;
    while (*got < size) {
        size_t n = TRY(util::ReadSome(fd, buf + *got, size - *got, path));
        if (n == 0)
            break;
        *got += n;
    }
    return okStatus();
}

// Whether two files hold the same bytes.
Result<bool> sameContent(const std::string &a, const std::string &b) {
    util::UniqueFd fa = TRY(util::OpenFile(a, O_RDONLY));
    util::UniqueFd fb = TRY(util::OpenFile(b, O_RDONLY));
    struct stat sa {};
    struct stat sb {};
    if (::fstat(fa.get(), &sa) != 0)
        return systemError("stat", a, errno);
    if (::fstat(fb.get(), &sb) != 0)
        return systemError("stat", b, errno);
    if (sa.st_size != sb.st_size)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        size_t na = 0, nb = 0;
        TRY(readFully(fa.get(), ba.data(), ba.size(), &na, a));
        TRY(readFully(fb.get(), bb.data(), bb.size(), &nb, b));
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0)
            return false;
        if (na == 0)
            return true;
    }
}

// The files not yet replaced, taken from the package: the application is already its own.
Status complete(const std::string &stage, const Journal &journal) {
    for (const auto &f : journal.files) {
        if (f.relative_path == kAppFile)
            continue;
        std::string source = TRY(updater::secureDestination(stage + "/payload", f.relative_path));
        if (auto replaced = replaceWith(source, f, 0, {}); !replaced.ok())
            return Error::wrap(replaced.error(), "instalare " + quote(f.relative_path));
        installStepFunc("complete " + f.relative_path);
    }
    return okStatus();
}

// The files replaced before the application put back from their copies, the new ones removed.
Status undo(Journal journal) {
    for (auto &f : journal.files)
        f.replaced = f.relative_path != kAppFile;
    return rollBack(journal.files);
}

std::set<std::string> foldersOf(const std::string &install, const std::vector<Step> &files) {
    std::set<std::string> folders{install};
    for (const auto &f : files)
        folders.insert(util::DirName(f.destination));
    return folders;
}

// The temporary siblings that a process ended between making one and renaming it left beside
// the installed files.
void removeSiblings(const std::set<std::string> &folders) {
    for (const auto &folder : folders) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind(kSiblingPrefix, 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0 && e.is_regular_file(ec))
                ::unlink(e.path().c_str());
        }
    }
}

// One stage folder found at the start; none when another process holds it or it is not a folder.
std::optional<RecoveredStage> recoverStage(const std::string &install, const std::string &stage) {
    using Outcome = RecoveredStage::Outcome;
    RecoveredStage r;
    r.stage = stage;
    auto failed = [&](const Error &cause) {
        r.outcome = Outcome::Failed;
        r.text = "Actualizarea întreruptă nu a putut fi reparată: " + cause.text() +
                 "; fișierele ei au rămas în " + stage;
        return r;
    };
    struct stat st {};
    if (::lstat(stage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    auto lock = util::OpenFile(stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!lock.ok())
        return failed(lock.error());
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        return failed(systemError("flock", stage, errno));
    }
    std::string journalFile = journalPath(stage);
    if (::lstat(journalFile.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return failed(systemError("lstat", journalFile, errno));
        // Nothing had been replaced from it.
        RemoveStage(stage);
        return r;
    }
    auto journal = readJournal(install, stage);
    if (!journal.ok())
        return failed(journal.error());
    auto completed = sameContent(install + "/" + std::string(kAppFile),
                                 stage + "/payload/" + std::string(kAppFile));
    if (!completed.ok())
        return failed(completed.error());
    Status done = *completed ? complete(stage, *journal) : undo(*journal);
    if (!done.ok())
        return failed(done.error());
    std::set<std::string> folders = foldersOf(install, journal->files);
    Discard(syncFolders(folders), "the files are in place; a folder that cannot sync keeps them");
    removeSiblings(folders);
    if (auto dropped = dropJournal(stage); !dropped.ok())
        return failed(dropped.error());
    RemoveStage(stage);
    if (*completed) {
        r.outcome = Outcome::Completed;
        r.text = "Actualizarea la versiunea " + journal->version +
                 " fusese întreruptă; a fost dusă la capăt.";
    } else {
        r.outcome = Outcome::Undone;
        r.text = "Actualizarea la versiunea " + journal->version +
                 " fusese întreruptă; fișierele versiunii instalate au fost puse la loc.";
    }
    return r;
}

void noStep(std::string_view) {}

} // namespace

std::function<void(std::string_view)> installStepFunc = noStep;

Status UpdateChecker::install(StagedPackage &package) const {
    StagedPackage owned = std::move(package); // the stage goes whatever happens, unless kept
    TRY(updater::verifyMinisignFile(owned.package, owned.signature, key_file_, "pachetului",
                                    "pachetului descarcat"));
    std::string backups = owned.stage + "/backup";
    TRY(updater::makeFolders(backups, 0700));

    // Every installed file is copied aside before the first one is replaced.
    std::vector<Step> steps;
    std::set<std::string> backupFolders{backups};
    for (const auto &f : owned.files) {
        Step step;
        step.relative_path = f.relative_path;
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
            backupFolders.insert(util::DirName(step.backup));
            installStepFunc("backup " + f.relative_path);
        } else if (errno != ENOENT) {
            return systemError("lstat", step.destination, errno);
        }
        steps.push_back(std::move(step));
    }
    // The copies are whole on the disk before the journal says that they may be needed.
    TRY(syncFolders(backupFolders));
    TRY(writeJournal(owned.stage, owned.version, steps));
    installStepFunc("journal");

    for (size_t i = 0; i < owned.files.size(); ++i) {
        const auto &f = owned.files[i];
        Step &step = steps[i];
        auto source = updater::secureDestination(owned.payload, f.relative_path);
        Status replaced = source.ok()
                              ? replaceWith(*source, step, static_cast<mode_t>(f.mode), f.modified)
                              : Status(source.error());
        if (replaced.ok()) {
            step.replaced = true;
            installStepFunc("replaced " + f.relative_path);
            continue;
        }
        // The file whose replacement failed is put back too: a rename that failed may still
        // have left it missing.
        step.replaced = step.existed;
        Error failed = Error::wrap(replaced.error(), "instalare " + quote(f.relative_path));
        Status restored = rollBack(steps);
        if (restored.ok())
            restored = dropJournal(owned.stage);
        if (!restored.ok()) {
            // The journal and the copies stay for the next start, which tries again.
            Error kept = Error::join({failed, Error::wrap(restored.error(), "restaurare backup")});
            std::string stage = std::exchange(owned.stage, {});
            return Error(kept.text() + "; fișierele actualizării au rămas în " + stage);
        }
        return failed;
    }
    // The application is in place: from here on the install has happened, whatever follows.
    Discard(syncFolders(foldersOf(settings_.install_folder, steps)),
            "the files are in place; a folder that cannot sync keeps them");
    if (!dropJournal(owned.stage).ok())
        owned.stage.clear(); // the next start finds the application replaced and completes
    installStepFunc("committed");
    return okStatus();
}

std::vector<RecoveredStage> RecoverInterruptedInstall(const std::string &install_folder) {
    std::vector<std::string> stages;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(install_folder, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(kStagePrefix, 0) == 0)
            stages.push_back(e.path().string());
    }
    std::sort(stages.begin(), stages.end());
    std::vector<RecoveredStage> out;
    for (const auto &stage : stages)
        if (auto r = recoverStage(install_folder, stage))
            out.push_back(std::move(*r));
    return out;
}

} // namespace morvane::app
