/*
 * Forks, caps the child's address space at its current size plus extraBytes, runs body there and
 * reports the result as an exit code; the parent sees true only for exit code 0.
 */
#include "tests/support/MemoryLimit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <new>

namespace testsupport {

bool RunsWithinMemory(std::size_t extraBytes, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::size_t pages = 0;
        // The first field of statm is the total size in pages: 50000 pages of 4096 bytes plus 1
        // MiB extra give a limit of 205848576 bytes.
        std::ifstream("/proc/self/statm") >> pages;
        const auto limit = static_cast<rlim_t>(
            pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extraBytes);
        rlimit r{limit, limit};
        // Exit codes: 0 true, 1 false, 2 out of memory, 3 limit not set, 4 another exception.
        int rc = 3;
        if (pages > 0 && ::setrlimit(RLIMIT_AS, &r) == 0) {
            try {
                rc = body() ? 0 : 1;
            } catch (const std::bad_alloc&) {
                rc = 2;
            } catch (...) {
                rc = 4;
            }
        }
        ::_exit(rc);
    }
    int status = 0;
    // Retried until waitpid succeeds, such as after an interruption.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
