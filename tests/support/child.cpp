/*
 * Starts the running executable again with a scenario name in its environment, and collects what
 * that process writes and how it ends. Static registrars fill a table of scenarios before main; in
 * the child, runRequestedScenario() looks the name up there and runs the function. In the parent,
 * runChild() drains both output pipes until they close or time runs out, then collects the child.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace zolvi {
namespace test {
namespace {

// Built on first use, because registrars in other source files may run before this file's own
// static objects are set up.
std::map<std::string, ScenarioFn>& scenarios() {
    static std::map<std::string, ScenarioFn> table;
    return table;
}

const char kScenarioVar[] = "ZOLVI_TEST_CHILD";

std::vector<std::string> childEnvironment(const std::string& scenario,
                                          const std::vector<std::string>& edits) {
    // Edits apply in order, so the last one for a name wins. Only the first '=' splits: "A=b=c"
    // sets A to "b=c", and a bare "A" sets it empty.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& edit : edits) {
        if (!edit.empty() && edit[0] == '-') {
            vars.erase(edit.substr(1));
        } else {
            size_t eq = edit.find('=');
            vars[edit.substr(0, eq)] = eq == std::string::npos ? "" : edit.substr(eq + 1);
        }
    }
    // Set after the edits, so none of them can change which scenario runs.
    vars[kScenarioVar] = scenario;
    std::vector<std::string> out;
    for (const auto& kv : vars) out.push_back(kv.first + "=" + kv.second);
    return out;
}

double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

ScenarioRegistrar::ScenarioRegistrar(const char* name, ScenarioFn fn) { scenarios()[name] = fn; }

bool runRequestedScenario(int* exitCode) {
    const char* name = std::getenv(kScenarioVar);
    if (!name || !*name) return false;
    auto it = scenarios().find(name);
    if (it == scenarios().end()) {
        std::fprintf(stderr, "unknown child scenario '%s'\n", name);
        *exitCode = 99;
        // True even for an unknown name: the request was handled, and the caller must not go on to
        // run the tests in the child.
        return true;
    }
    *exitCode = it->second();
    return true;
}

ChildResult runChild(const std::string& scenario, const std::vector<std::string>& env,
                     int timeoutSeconds) {
    ChildResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 on 1
    // and 2 do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> envStrings = childEnvironment(scenario, env);
    std::vector<char*> envp;
    // These pointers lead into envStrings, which must stay unchanged until the spawn returns.
    for (std::string& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, its reads would never see the end of the stream.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    // Both pipes are watched together; reading one to its end first could leave the child blocked
    // on the other once that is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    double deadline = nowSeconds() + timeoutSeconds;
    while (open > 0) {
        double left = deadline - nowSeconds();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // The extra millisecond rounds up: with 0.4 ms left the timeout is 1, not 0, which would
        // spin.
        int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);

    int status = 0;
    // Also collects a child killed at the time limit, which then shows SIGKILL as its signal and
    // keeps exitCode at -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace test
}  // namespace zolvi
