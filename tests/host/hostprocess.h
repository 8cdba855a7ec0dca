#pragma once

// Runs rykovvar-host as a child process and collects its standard output and
// standard error (merged) line by line.

#include <chrono>
#include <string>
#include <vector>

class HostProcess
{
public:
    struct Launch
    {
        std::string binary;
        std::vector<std::string> args;
        // added to (or replacing in) the test's own environment
        std::vector<std::string> env;
        std::string workDir;
    };

    explicit HostProcess(const Launch& launch);
    ~HostProcess();

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // Waits until the output from position <from> on contains <text>; false on
    // timeout or EOF.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout,
                     std::string::size_type from = 0);
    void signal(int sig);
    // Waits for the exit, reading the rest of the output. The exit status, or
    // 128 + signal for a child that was killed, or -1 on timeout (then killed).
    int waitExit(std::chrono::milliseconds timeout);

    const std::string& output() const { return m_output; }
    // Position of <text> in the output, or npos.
    std::string::size_type find(const std::string& text) const { return m_output.find(text); }

private:
    bool readSome(std::chrono::milliseconds timeout);

    int m_pid = -1;
    int m_fd = -1;
    bool m_eof = false;
    std::string m_output;
};
