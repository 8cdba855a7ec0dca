#include "testprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace rykovvartest {

namespace {

std::string findProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type end = dirs.find(':', begin);
        const std::string dir =
            dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st
        {
        };
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return program;
        begin = end + 1;
    }
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

TestProcess::~TestProcess()
{
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    closeFd(m_outFd);
    closeFd(m_errFd);
}

bool TestProcess::start(const Launch& launch, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    if (m_pid > 0)
        return fail("already started");

    std::vector<std::string> argStore;
    argStore.push_back(findProgram(launch.program));
    argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& extra : launch.env)
            replaced = replaced || extra.substr(0, extra.find('=')) == key;
        if (!replaced)
            envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (std::string& e : envStore)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // Where the child's output goes: two pipes, or one file for both.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (launch.outputFile.empty()) {
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            closeFd(out[0]);
            closeFd(out[1]);
            return fail(std::string("pipe: ") + std::strerror(errno));
        }
    } else {
        out[1] = ::open(launch.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out[1] < 0)
            return fail(launch.outputFile + ": " + std::strerror(errno));
        err[1] = ::dup(out[1]);
        ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    }
    // The child writes its errno here when exec fails; the end of the pipe
    // without a byte means that exec succeeded.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]})
            closeFd(*fd);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The test runner may block signals; the program sets its own mask.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        const int e = errno;
        ssize_t ignored = ::write(status[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    const int forkErrno = errno;
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(status[1]);
    if (pid < 0) {
        closeFd(out[0]);
        closeFd(err[0]);
        closeFd(status[0]);
        return fail(std::string("fork: ") + std::strerror(forkErrno));
    }
    m_pid = pid;
    m_outFd = out[0];
    m_errFd = err[0];
    for (int fd : {m_outFd, m_errFd})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    int execErrno = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &execErrno, sizeof execErrno);
    } while (n < 0 && errno == EINTR);
    closeFd(status[0]);
    if (n > 0) {
        reap(true);
        return fail(argv[0] + std::string(": ") + std::strerror(execErrno));
    }
    return true;
}

bool TestProcess::reap(bool block)
{
    if (m_pid <= 0 || m_ended)
        return m_ended;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != m_pid)
        return false;
    m_ended = true;
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool TestProcess::running()
{
    return m_pid > 0 && !reap(false);
}

void TestProcess::signal(int sig)
{
    if (m_pid > 0 && !m_ended)
        ::kill(m_pid, sig);
}

void TestProcess::terminate()
{
    signal(SIGTERM);
}

void TestProcess::kill()
{
    signal(SIGKILL);
}

void TestProcess::readPipes(std::chrono::milliseconds timeout)
{
    pollfd fds[2];
    std::string* sinks[2];
    int* owners[2];
    nfds_t count = 0;
    if (m_outFd >= 0) {
        fds[count] = {m_outFd, POLLIN, 0};
        sinks[count] = &m_out;
        owners[count++] = &m_outFd;
    }
    if (m_errFd >= 0) {
        fds[count] = {m_errFd, POLLIN, 0};
        sinks[count] = &m_err;
        owners[count++] = &m_errFd;
    }
    if (count == 0) {
        // Output goes to a file: nothing to read, only the time to let pass.
        if (timeout.count() > 0)
            ::poll(nullptr, 0, static_cast<int>(timeout.count()));
        return;
    }
    if (::poll(fds, count, static_cast<int>(timeout.count())) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // Drained for now (EAGAIN), or the end of the output.
                if (n == 0 || errno != EAGAIN)
                    closeFd(*owners[i]);
                break;
            }
        }
    }
}

bool TestProcess::waitForFinished(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (reap(false)) {
            // Whatever the child wrote before it ended is in the pipes.
            readPipes(std::chrono::milliseconds(0));
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Short slices: the end of a child shows in waitpid, not in the pipes
        // (a grandchild may hold them open).
        readPipes(std::min(left, std::chrono::milliseconds(10)));
    }
}

} // namespace rykovvartest
