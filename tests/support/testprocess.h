#pragma once

// A program of the build (or one on the PATH) run by a test as a child
// process, started with fork and exec. The tests use this instead of
// QProcess, whose way of starting a child does not go through fork and
// corrupts the thread sanitizer's state in a test process that already runs
// threads.
//
// Threads: a TestProcess belongs to the thread that made it; it starts no
// thread of its own. Between fork and exec the child calls only
// async-signal-safe functions: everything it needs is prepared before.

#include <chrono>
#include <string>
#include <vector>

namespace rykovvartest {

class TestProcess
{
public:
    struct Launch
    {
        // a path, or a bare name looked up on the PATH
        std::string program;
        std::vector<std::string> args;
        // NAME=value entries added to, or replacing in, the test's own environment
        std::vector<std::string> env;
        // Empty: standard output and standard error each into a pipe that the
        // test reads. Otherwise both go into this file, made anew: a log that
        // nobody has to read while the child runs.
        std::string outputFile;
    };

    TestProcess() = default;
    // A child still running is killed and reaped.
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // True once the program runs (its exec succeeded); otherwise the reason
    // goes to <error>. One start per object.
    bool start(const Launch& launch, std::string* error = nullptr);
    // Started and not yet ended (a child that has ended is reaped here).
    bool running();
    void signal(int sig);
    void terminate();
    void kill();
    // Waits up to <timeout> for the end, reading the output meanwhile; false
    // when the child still runs (or never started).
    bool waitForFinished(std::chrono::milliseconds timeout);

    // The exit status of a child that ended normally; -1 for one that was
    // ended by a signal, still runs or never started.
    int exitCode() const { return m_exitCode; }
    // What the child wrote so far (with Launch::outputFile empty).
    const std::string& standardOutput() const { return m_out; }
    const std::string& standardError() const { return m_err; }

private:
    // Reads what the pipes hold, waiting up to <timeout> for the first bytes.
    void readPipes(std::chrono::milliseconds timeout);
    bool reap(bool block);

    int m_pid = -1;
    bool m_ended = false;
    int m_exitCode = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

} // namespace rykovvartest
