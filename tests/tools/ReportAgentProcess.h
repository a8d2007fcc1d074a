#pragma once
// The real report agent (quillmark-report-agent) as a child process on 127.0.0.1, writing its JSON
// lines to a file of the test's choosing.
//
//     ReportAgentProcess agent;
//     ASSERT_TRUE(agent.Start(dir.Path("reports.jsonl")));
//     ... agent.Port() ...
//     EXPECT_EQ(agent.Stop(), 0);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qm::test {

class ReportAgentProcess {
public:
    ReportAgentProcess() = default;
    ~ReportAgentProcess() { Stop(); }
    ReportAgentProcess(const ReportAgentProcess&) = delete;
    ReportAgentProcess& operator=(const ReportAgentProcess&) = delete;

    // Starts the agent on `port` (0: any) and waits for the port it prints; false when it did not start.
    bool Start(const std::string& output, uint16_t port = 0)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::string program = QM_REPORT_AGENT_PATH;
        std::string portText = std::to_string(port);
        std::vector<char*> argv = {program.data(), portText.data(), const_cast<char*>(output.c_str()), nullptr};
        int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            m_pid = -1;
            ::close(pipeFds[0]);
            return false;
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{pipeFds[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char chunk[64];
            ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            line.append(chunk, size_t(n));
        }
        ::close(pipeFds[0]);
        m_port = uint16_t(std::strtoul(line.c_str(), nullptr, 10));
        return m_port != 0;
    }

    // The signal, then wait: the agent's exit status, or -1 when it did not exit normally (or never ran).
    int Stop(int signal = SIGTERM)
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(m_pid, signal);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

    uint16_t Port() const { return m_port; }

    // The output file's lines as they are now.
    static std::vector<std::string> Lines(const std::string& output)
    {
        std::vector<std::string> lines;
        std::ifstream in(output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The value of a number or string field of one of its JSON lines (strings are not unescaped).
    static std::string Field(const std::string& line, const std::string& name)
    {
        std::string key = "\"" + name + "\":";
        size_t at = line.find(key);
        if (at == std::string::npos)
            return {};
        at += key.size();
        if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            return line.substr(at + 1, end - at - 1);
        }
        size_t end = line.find_first_of(",}", at);
        return line.substr(at, end - at);
    }

private:
    pid_t m_pid = -1;

public:
    pid_t Pid() const { return m_pid; }
    uint16_t m_port = 0;
    int m_status = -1;
};

} // namespace qm::test
