// Hands one job to a running engine program through the shared codec and waits for its end: the
// benchmark's driver of tvDownload.exe (bench/compare_engine.sh).
//
//   qm_bench_engine_client PORT SAVE_FOLDER URL_LIST [continue]
//
// URL_LIST holds one URL a line; each file is saved under the URL's last path component. The resume
// question is answered "start over" unless `continue` is given (bench/compare_resume.sh). Exit status 0
// when the job finished with error code 0, 1 otherwise. Connecting is retried for 10 s, so the engine may
// still be starting.
#include "net/EngineProtocol.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Uses a fresh socket for each attempt, with 5 ms between them, and returns -1 once 10 s have
// passed. The caller owns the returned descriptor.
int ConnectWithRetry(uint16_t port)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// A send may take just part of the data, so the loop continues from where the last one stopped. A
// closed peer gives false, not a SIGPIPE.
bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The optional fourth argument has to be exactly "continue"; other text prints the usage, so a
    // typing error cannot silently select "start over".
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "continue")) {
        std::fprintf(stderr, "usage: %s PORT SAVE_FOLDER URL_LIST [continue]\n", argv[0]);
        return 2;
    }
    const uint8_t resumeAnswer = argc == 5 ? nwEngine::kResumeContinue : nwEngine::kResumeStartOver;
    uint16_t port = uint16_t(std::atoi(argv[1]));
    nwEngine::Job job;
    // The same key is sent back in the resume answer, which ties the answer to this job.
    job.jobKey = 1;
    job.serviceName = "quillmark";
    std::ifstream list(argv[3]);
    for (std::string url; std::getline(list, url);) {
        // Blank lines, such as one at the end of the list, must not become files, because the
        // final check compares against the number of records.
        if (url.empty())
            continue;
        nwEngine::FileRecord file;
        file.folder = argv[2];
        file.name = url.substr(url.rfind('/') + 1);
        file.url = url;
        job.files.push_back(file);
    }
    int fd = ConnectWithRetry(port);
    if (fd < 0) {
        std::fprintf(stderr, "no engine on port %u\n", unsigned(port));
        return 1;
    }
    std::vector<uint8_t> out;
    // Each call appends to the same buffer, so the service name, the mode and the job leave in
    // this order in one stream.
    if (!nwEngine::Encode(nwEngine::ServiceName{"quillmark"}, out) ||
        !nwEngine::Encode(nwEngine::JobMode{nwEngine::kJobModeStartMarked}, out) || !nwEngine::Encode(job, out) ||
        !SendAll(fd, out)) {
        std::fprintf(stderr, "could not send the job\n");
        return 1;
    }
    // TCP keeps no message boundaries: one read may hold part of a frame or several. The intake
    // collects bytes, and the inner loop takes out each complete message before the next read.
    nwEngine::FrameIntake intake;
    std::vector<uint8_t> buffer(65536);
    size_t filesDone = 0;
    uint32_t engineJobId = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Reaching the end of the stream is a failure here, because a finished job returns from
        // inside the loop.
        if (n <= 0) {
            std::fprintf(stderr, "the engine closed the connection\n");
            return 1;
        }
        intake.Append(buffer.data(), size_t(n));
        nwEngine::ToLibraryMessage message;
        while (intake.Next(message) == nwEngine::IntakeStatus::kMessage) {
            if (std::holds_alternative<nwEngine::FileDone>(message)) {
                ++filesDone;
            } else if (auto* accepted = std::get_if<nwEngine::JobAccepted>(&message)) {
                // Kept for the resume answer, which carries the engine's id next to our key; until
                // the job is accepted it is 0.
                engineJobId = accepted->engineJobId;
            } else if (std::holds_alternative<nwEngine::ResumeQuestion>(message)) {
                // The buffer still holds the job's frames, which would otherwise be sent a second
                // time.
                out.clear();
                nwEngine::Encode(nwEngine::ResumeAnswer{engineJobId, job.jobKey, resumeAnswer, 0}, out);
                SendAll(fd, out);
            } else if (auto* rejected = std::get_if<nwEngine::JobRejected>(&message)) {
                std::fprintf(stderr, "job rejected: %s\n", rejected->reason.c_str());
                return 1;
            } else if (auto* finished = std::get_if<nwEngine::JobFinished>(&message)) {
                // Code 0 is not sufficient: with 3 files requested and 2 reported done, the run
                // still counts as failed.
                if (finished->errorCode != 0 || filesDone != job.files.size()) {
                    std::fprintf(stderr, "job ended with code %u, %zu of %zu files done\n", finished->errorCode,
                                 filesDone, job.files.size());
                    return 1;
                }
                ::close(fd);
                return 0;
            }
        }
        // The inner loop stops both when more bytes are needed and when the stream is malformed;
        // this check tells the two apart.
        if (intake.Failed()) {
            std::fprintf(stderr, "bad frames: %s\n", intake.Error().c_str());
            return 1;
        }
    }
}
