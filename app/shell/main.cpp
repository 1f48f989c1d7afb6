// The entry of the desktop application: it reads its own two options and runs the shell.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "desktop_shell.h"
#include "morvane/app/shell_settings.h"

int main(int argc, char **argv) {
    morvane::app::ShellArgs args;
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--autostart")
            args.autostart = true;
        else if (a == "--automation")
            args.automation = true;
    }
    if (args.automation && !morvane::app::kAutomationBuild) {
        std::fputs("aplicatia Morvane nu a putut porni: opțiunea --automation există doar în "
                   "versiunile de test\n",
                   stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    morvane::app::DesktopShell shell(args);
    return shell.run(argc, argv);
}
