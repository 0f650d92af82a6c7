#include "test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy. A failure gives
// an empty string.
std::string makeTempDir(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char *made = mkdtemp(buffer.data());
    return made ? made : "";
}

// An empty name means that makeTempDir failed, so there is nothing to remove.
void removeTree(const std::string &dir) {
    if (dir.empty()) return;
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// The cast is needed because a duration in double does not convert implicitly to the clock's
// integer ticks.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A descriptor that becomes readable when the process ends, so that a wait
// wakes at the exit itself rather than at the next look; -1 where the
// kernel has none.
int watchExit(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

Workspace::Workspace() : dir_(makeTempDir("zolvane-e2e")), home_(makeTempDir("zolvane-e2e-home")) {}

Workspace::~Workspace() {
    if (std::getenv("E2E_KEEP")) {
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
        removeTree(home_);
        return;
    }
    removeTree(dir_);
    removeTree(home_);
}

// After wait, pid_ is -1 and nothing is killed here. Otherwise waitpid must follow the kill, or
// the child would stay behind as a zombie.
Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (exitWatch_ >= 0) ::close(exitWatch_);
}

bool Process::start(const Workspace &ws, const std::string &name, const std::vector<std::string> &argv,
                    const std::vector<std::string> &extraEnvironment) {
    if (pid_ > 0 || argv.empty()) return false;
    outPath_ = ws.path(name + ".out");
    errPath_ = ws.path(name + ".err");
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    const std::string &executable = argv[0];
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (!programName_.empty()) args[0] = const_cast<char *>(programName_.c_str());
    std::vector<std::string> settings = {"HOME=" + ws.home(), "LC_ALL=C"};
    const char *pathValue = std::getenv("PATH");
    settings.push_back(std::string("PATH=") + (pathValue ? pathValue : "/usr/bin:/bin"));
    // A sanitizer build's children report where the suite looks for reports.
    for (const char *variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(variable))
            settings.push_back(std::string(variable) + "=" + value);
    settings.insert(settings.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char *> env;
    for (const std::string &setting : settings) env.push_back(const_cast<char *>(setting.c_str()));
    env.push_back(nullptr);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || devNull < 0) {
        for (int fd : {out, err, devNull})
            if (fd >= 0) ::close(fd);
        return false;
    }
    const std::string &dir = ws.dir();
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // A test runner started in the background ignores SIGINT; the programs
        // start as from an interactive shell, with every signal's own action.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0 || dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(executable.c_str(), args.data(), env.data());
        _exit(127);
    }
    for (int fd : {out, err, devNull}) ::close(fd);
    status_ = -1;
    signal_ = 0;
    timedOut_ = false;
    wallSeconds_ = 0;
    usage_ = {};
    if (pid_ <= 0) return false;
    exitWatch_ = watchExit(pid_);
    return true;
}

// Without a running child this returns at once, repeating the result of the last wait.
bool Process::wait(double seconds) {
    if (pid_ <= 0) return !timedOut_;
    const Clock::time_point deadline = after(seconds);
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs; the call that reaps it also fills usage_.
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage_);
        if (done == pid_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Fractions of a millisecond are cut off, so less than 1 ms left counts as expired. The
        // look above comes first, so a child that has already ended is reaped normally even with
        // `seconds` at 0.
        if (left.count() <= 0) {
            kill(pid_, SIGKILL);
            wait4(pid_, &status, 0, &usage_);
            timedOut_ = true;
            break;
        }
        if (exitWatch_ >= 0) {
            pollfd watch = {exitWatch_, POLLIN, 0};
            // The added millisecond makes up for the truncation: 400.6 ms left polls for 401. The
            // cap of 1000 keeps the value within int, and a longer wait just goes round the loop
            // again.
            poll(&watch, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    wallSeconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
    // The kernel may give a reaped pid to another process, so it must be forgotten before
    // sendSignal or the destructor could use it.
    pid_ = -1;
    if (exitWatch_ >= 0) ::close(exitWatch_);
    exitWatch_ = -1;
    // A child killed at the deadline reports -1 and 0, so its SIGKILL is not taken for a signal of
    // its own.
    status_ = (!timedOut_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    signal_ = (!timedOut_ && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
    return !timedOut_;
}

void Process::sendSignal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

double Process::cpuSeconds() const {
    return double(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
           double(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
}

std::string Process::out() const { return readText(outPath_); }
std::string Process::err() const { return readText(errPath_); }

bool Process::firstLine(std::string &line, double seconds) const {
    const Clock::time_point deadline = after(seconds);
    while (Clock::now() < deadline) {
        const std::string text = out();
        const size_t end = text.find('\n');
        if (end != std::string::npos) {
            line = text.substr(0, end);
            return true;
        }
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so that wait can still collect its status and
        // usage. waitid also returns 0 when nothing has ended, with si_pid 0, hence the
        // comparison.
        if (pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            return false;  // ended without a line
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A timeout or a signal leaves the status at -1, so only a normal exit with 0 succeeds. Each call
// in a workspace overwrites command.out and command.err.
bool runCommand(const Workspace &ws, const std::vector<std::string> &argv, std::string &error,
                double seconds) {
    Process p;
    if (!p.start(ws, "command", argv)) {
        error = "cannot start " + argv[0];
        return false;
    }
    p.wait(seconds);
    if (p.status() == 0) return true;
    error = argv[0] + (p.timedOut() ? " took too long" : " failed") + ": " + p.err();
    return false;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> readBinary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeBinary(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(out);
}

}  // namespace testsupport
