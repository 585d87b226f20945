// bench/support/ipc_peers.h: a writer and a reader on a processor each, and
// the reaping of a forked peer, for the interprocess benchmarks.
#ifndef ZOLVI_BENCH_SUPPORT_IPC_PEERS_H
#define ZOLVI_BENCH_SUPPORT_IPC_PEERS_H

#include <sched.h>
#include <sys/wait.h>

#include <cerrno>

namespace zolvi {
namespace bench {

// Writer and reader each on a processor of their own (the first two this
// process may use), the same two for both variants, so that the comparison
// does not depend on where the scheduler happens to put the reader.
class PinnedPair {
  public:
    PinnedPair() {
        ::sched_getaffinity(0, sizeof _saved, &_saved);
        int found = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
            if (CPU_ISSET(cpu, &_saved)) _cpus[found++] = cpu;
        }
        if (found < 2) _cpus[1] = _cpus[0];
        pin(_cpus[0]);
    }
    ~PinnedPair() { ::sched_setaffinity(0, sizeof _saved, &_saved); }
    // Called in the forked reader.
    void pinReader() const { pin(_cpus[1]); }

  private:
    static void pin(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
    cpu_set_t _saved;
    int _cpus[2] = {0, 0};
};

inline bool reaped(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
}  // namespace zolvi

#endif  // ZOLVI_BENCH_SUPPORT_IPC_PEERS_H
