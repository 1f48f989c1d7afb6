// The morvane driver entry.
#include <cstdio>
#include <cstring>

#include "morvane/settings.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--v") == 0) {
            std::printf("Morvane versiune %s din data %s\n", morvane::settings::kVersion,
                        morvane::settings::kBuildDate);
            return 0;
        }
    }
    return 0;
}
