// Stand-in for pkexec in the tests, installed setuid root by the test that uses it. It does
// what the real one does to the program it runs: it asks (here: STANDIN_PKEXEC_ANSWER=refuse
// answers no on standard error, exit 126), records the call, runs the program as root with a clean
// environment that names the caller in PKEXEC_UID, and passes no descriptor but the standard ones.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "pkexec: the program must be named by its absolute path\n");
        return 127;
    }
    const uid_t caller = ::getuid();
    const char* answer = std::getenv("STANDIN_PKEXEC_ANSWER");
    if (answer && std::strcmp(answer, "refuse") == 0) {
        // What the real one says on its standard error when nobody approves.
        std::fprintf(stderr,
                     "Error executing command as another user: Not authorized\n\n"
                     "This incident has been reported.\n");
        return 126;
    }

    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string log = std::string(self, static_cast<std::size_t>(n)) + ".calls";
        std::string line = std::to_string(caller);
        for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
        line += "\n";
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }

    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        std::fprintf(stderr, "pkexec: not installed setuid root\n");
        return 127;
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "pkexec: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
