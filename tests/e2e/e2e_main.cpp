// The end-to-end tests take the morvane and morvane-devsim executables as their arguments.
#include <gtest/gtest.h>

#include "shop.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 2) {
        morvane::e2e::programs().morvane = argv[1];
        morvane::e2e::programs().devsim = argv[2];
    }
    return RUN_ALL_TESTS();
}
