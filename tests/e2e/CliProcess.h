#pragma once
// The real quillmark-cli as a child process: started from an argument vector with its own environment,
// its standard input a pipe the test writes keys to, its standard output and error collected together.
//
//     CliProcess cli;
//     ASSERT_TRUE(cli.Start({"--yes"}, {{"QUILLMARK_FILE_LIST_URL", url}}));
//     ASSERT_TRUE(cli.WaitForOutput("다운로드 중"));
//     cli.Write("p");
//     EXPECT_EQ(cli.WaitForExit(), 0) << cli.Output();
//
// Started on a pseudo-terminal, the output is what the terminal got, escape codes and all.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qm::test {

class CliProcess {
public:
    CliProcess() = default;
    ~CliProcess(); // kills a child that is still running
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // env: variables set (or replaced) on top of this process's environment. terminal: its standard
    // input, output and error are a pseudo-terminal of `columns` instead of pipes (it draws its status
    // line then, and reads keys from the terminal).
    bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               bool terminal = false, int columns = 200);

    bool Write(const std::string& keys);
    bool Signal(int signal);
    void CloseInput();

    // Waits until the output holds the text (counting from `from`, a byte offset); false on time-out
    // or when the child's output ended without it.
    bool WaitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60),
                       size_t from = 0);
    std::string Output() const;

    // The exit status, or nullopt when it did not end in time (it is killed then) or not normally.
    std::optional<int> WaitForExit(std::chrono::seconds timeout = std::chrono::seconds(120));

private:
    void ReadOutput(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string output_;
    bool outputEnded_ = false;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
uint16_t ClosedLoopbackPort();

} // namespace qm::test
