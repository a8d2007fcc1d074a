#pragma once
// The engine's protocol server and its one loop: the listener, the clients and their frames (through
// the shared codec), the scheduler's events turned into messages, progress twice a second and more, the
// network state once a second, SIGTERM and the idle exit. It registers its listener, clients and signal
// descriptor on the program's one loop, where the transfer backend has its sockets too, so there is no
// thread per file; it knows the backend only as an ITransferBackend.

#include "engine-program/EventLoop.h"
#include "engine-program/JobScheduler.h"
#include "engine-program/Transfer.h"
#include "net/EngineProtocol.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::engine {

struct ServerSettings {
    int64_t idleExitMs = 60000; // no client and no job for this long: the engine ends
    // Once a client has come and the last one has left with no job left, the engine ends this much
    // sooner (at most idleExitMs): its launcher has ended, and a later one starts it again.
    int64_t lastClientExitMs = 5000;
    int64_t progressIntervalMs = 400;
    size_t maxFilesPerJob = 65536;
    size_t maxQueuedOutput = 8 << 20; // a client that reads nothing is dropped past this
    // Bytes of frames not yet whole, over all clients: past this the client holding most is dropped.
    size_t maxBufferedInAll = 8 << 20;
    // Bytes of the jobs being gathered file by file: per client, and over all clients.
    size_t maxAssemblyPerClient = 32 << 20;
    size_t maxAssemblyInAll = 64 << 20;
    // Clients at once; a new one beyond this drops the oldest client that never named itself.
    size_t maxClients = 512;
    std::string finishedFilesPath; // the finished-file journal, empty: none kept
};

class EngineServer : public ISchedulerEvents {
public:
    // listener: a listening socket on 127.0.0.1 (non-blocking); signalFd: SIGTERM and SIGINT. The loop
    // and the backend outlive the server; the backend reports to the server's scheduler from now on.
    EngineServer(EventLoop& loop, ITransferBackend& backend, int listener, int signalFd, const ServerSettings& settings,
                 const SchedulerLimits& limits);
    ~EngineServer() override;

    // Turns the loop until SIGTERM (jobs given back) or the idle time; the program's exit code.
    int Run();

    // ISchedulerEvents
    void OnFileDone(uint32_t job, size_t fileIndex, const std::string& path, const std::string& url) override;
    void OnDiskFull(uint32_t job) override;
    void OnJobEnded(uint32_t job, uint32_t errorCode) override;

private:
    struct Client {
        uint64_t id = 0;
        int fd = -1;
        nwEngine::FrameIntake intake;
        std::vector<uint8_t> out;
        size_t outStart = 0;
        bool closing = false;
        std::string serviceName;
        nwEngine::JobAssembler assembler; // a job arriving file by file
        size_t assembling = 0; // bytes of that job so far
        size_t buffered = 0; // the intake's bytes not yet a whole frame, as last counted
        bool watchingOut = false; // the loop tells when it can take more output
        bool unsent = false; // messages queued in this turn wait for its end
    };
    struct EngineJob {
        uint32_t key = 0;
        uint32_t engineId = 0;
        uint64_t client = 0;
        std::vector<JobFileEntry> files; // until it starts: then the scheduler holds them
        uint32_t schedulerId = 0; // 0 while the resume answer is awaited
    };

    void Accept();
    void OnClientEvent(uint64_t id, uint32_t events);
    void OnSignal();
    void OnTick();
    void AfterTurn();
    bool DropIdleClient();
    void CheckBuffered(Client& client);
    void SendProgress(const EngineJob& job, int64_t seconds);
    bool PeerIsOurUser(int fd);
    void Read(Client& client);
    void Flush(Client& client);
    void FlushUnsent(); // the clients with messages queued in this turn
    void Handle(Client& client, const nwEngine::ToEngineMessage& message);
    void TakeJob(Client& client, const nwEngine::Job& job);
    void Reject(Client& client, uint32_t key, const std::string& reason);
    void StartJob(EngineJob& job, bool resume);
    void RemoveJob(Client& client, uint32_t key, uint32_t engineId);
    void DropClient(Client& client);
    void SendProgress();
    void CheckNetwork();
    void SendState(bool always);
    template <typename Message>
    void Send(Client& client, const Message& message);
    template <typename Message>
    void SendToOwner(const EngineJob& job, const Message& message);
    template <typename Message>
    void Broadcast(const Message& message);
    EngineJob* JobBySchedulerId(uint32_t id);
    void GiveBackEverything();

    EventLoop& loop_;
    int listener_;
    int signalFd_;
    ServerSettings settings_;
    LoopNotifier writes_; // rung by the writer threads: finished writes wait for the scheduler
    JobScheduler scheduler_;
    LoopTimer tick_;
    int64_t lastProgress_ = 0, lastNetwork_ = 0, idleSince_ = 0;
    bool hadClient_ = false; // until one comes, the starter's client may still be on its way
    int exitCode_ = 0;
    std::map<uint64_t, std::unique_ptr<Client>> clients_;
    std::map<uint32_t, EngineJob> jobs_; // by engine job id
    uint64_t nextClient_ = 1;
    uint32_t nextEngineId_ = 1;
    bool networkUp_ = true;
    uint32_t state_ = nwEngine::kEngineIdle;
    bool stateSent_ = false;
    FinishedFiles finished_;
    size_t bufferedInAll_ = 0;
    size_t assemblingInAll_ = 0;
    bool unsent_ = false; // some client has messages queued in this turn
    int spareFd_ = -1; // given up for a moment to refuse a client when no descriptor is left
};

} // namespace qm::engine
