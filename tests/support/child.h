// child.h: running the test binary again as a child process.
//
// Behaviour that only a fresh process shows (reading the environment once,
// output written at exit) is tested by re-running the test binary with
// ZOLVI_TEST_CHILD=<scenario>. main() then runs the registered scenario
// instead of the tests, and the scenario's return value is the exit code.
#ifndef ZOLVI_TESTS_SUPPORT_CHILD_H
#define ZOLVI_TESTS_SUPPORT_CHILD_H

#include <string>
#include <vector>

namespace zolvi {
namespace test {

struct ChildResult {
    int exitCode = -1;      // exit status, or -1 when the child did not exit normally
    int signal = 0;         // terminating signal, if any
    bool timedOut = false;  // killed after the time limit
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
};

// Runs `scenario` in a child copy of this binary. `env` edits the child's
// environment: "NAME=VALUE" sets, "-NAME" removes. The child is killed after
// `timeoutSeconds`.
ChildResult runChild(const std::string& scenario, const std::vector<std::string>& env = {},
                     int timeoutSeconds = 60);

using ScenarioFn = int (*)();

struct ScenarioRegistrar {
    ScenarioRegistrar(const char* name, ScenarioFn fn);
};

// Runs the scenario named in ZOLVI_TEST_CHILD; returns false when none is set.
bool runRequestedScenario(int* exitCode);

}  // namespace test
}  // namespace zolvi

// Defines a child scenario: ZOLVI_CHILD_SCENARIO(name) { ...; return code; }
#define ZOLVI_CHILD_SCENARIO(name)                                                     \
    static int name##_scenario();                                                      \
    static ::zolvi::test::ScenarioRegistrar name##_registrar(#name, &name##_scenario); \
    static int name##_scenario()

#endif  // ZOLVI_TESTS_SUPPORT_CHILD_H
