/*
 * Runs a requested child scenario if there is one, otherwise the tests.
 */
#include <gtest/gtest.h>

#include "support/child.h"

int main(int argc, char** argv) {
    int code = 0;
    if (zolvi::test::runRequestedScenario(&code)) return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
