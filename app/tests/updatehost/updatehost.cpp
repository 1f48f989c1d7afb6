// morvane-updatehost: the application's update as a process of its own that a test can end at
// any step. It reads the update's server, key and faults from the environment as the test build
// of the application does (MORVANE_TEST_APP_UPDATE_*, app/shell/logic/test_update.h; with
// MORVANE_TEST_APP_UPDATE_KILL_AT=STEP it ends with SIGKILL at that step).
//
//   morvane-updatehost install FOLDER   update_install into FOLDER, as the application installed
//                                       there does it; prints "restart <program>" where the
//                                       application would restart, or "failed: <text>"
//   morvane-updatehost start FOLDER     what the application's start does with the stage folders
//                                       left in FOLDER: one line per folder, "<outcome> <text>"
#include <cstdio>
#include <string>
#include <string_view>

#include "morvane/app/update.h"
#include "test_update.h"

namespace {

const char *outcomeName(morvane::app::RecoveredStage::Outcome o) {
    using Outcome = morvane::app::RecoveredStage::Outcome;
    switch (o) {
    case Outcome::Removed:
        return "removed";
    case Outcome::Completed:
        return "completed";
    case Outcome::Undone:
        return "undone";
    case Outcome::Failed:
        return "failed";
    }
    return "?";
}

} // namespace

int main(int argc, char **argv) {
    using namespace morvane;
    using namespace morvane::app;
    if (argc != 3) {
        std::fputs("usage: morvane-updatehost install|start FOLDER\n", stderr);
        return 2;
    }
    std::string_view mode = argv[1];
    std::string folder = argv[2];
    if (mode == "start") {
        UpdateSettings faults; // only the step at which to end, when one is asked for
        UseTestUpdateEndpoint(faults);
        for (const auto &r : RecoverInterruptedInstall(folder))
            std::printf("%s %s\n", outcomeName(r.outcome), r.text.c_str());
        return 0;
    }
    if (mode != "install")
        return 2;
    UpdateSettings settings;
    settings.current_version = "2.0.1";
    settings.install_folder = folder;
    UseTestUpdateEndpoint(settings);
    AppUpdate update(settings);
    // No driver runs: the stop returns at once.
    Supervisor supervisor(folder + "/morvane-driver", folder, "t",
                          [](const SupervisorMessage &) {});
    RegisterMark mark;
    BlockingPool pool;
    auto failure = update.update_install(supervisor, mark, pool, [](const std::string &program) {
        std::printf("restart %s\n", program.c_str());
    });
    if (failure) {
        std::printf("failed: %s\n", failure->text().c_str());
        return 1;
    }
    return 0;
}
