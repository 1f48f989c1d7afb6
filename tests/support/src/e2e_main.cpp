// The main of the end-to-end test programs: the executables under test come as the arguments.
#include <gtest/gtest.h>

#include "morvane/testing/programs.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto &p = morvane::testing::programs();
    if (argc > 1)
        p.morvane = argv[1];
    if (argc > 2)
        p.devsim = argv[2];
    for (int i = 3; i < argc; ++i)
        p.more.push_back(argv[i]);
    return RUN_ALL_TESTS();
}
