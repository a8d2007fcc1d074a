#pragma once
// The transfer backend: libcurl's multi interface on the engine's one loop, driven by socket events
// (its sockets registered on the loop through the socket callback, its timeout a timer of the loop)
// rather than by polling every transfer, so a loop with many connections costs what is ready. Easy handles come from a
// small pool (a handle kept keeps its connection warm), the multi handle's connection cache is shared by
// every transfer, and a share handle keeps names and TLS sessions. TLS is verified against the trust
// list (the build's bundle plus QUILLMARK_CA_FILE), at most 10 redirects are followed and never from
// https down to http.

#include "engine-program/EventLoop.h"
#include "engine-program/Transfer.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qm::engine {

struct CurlSettings {
    std::string caBundle; // PEM file of trusted roots
    std::string extraCaFile; // more roots (QUILLMARK_CA_FILE), or empty
    // A transfer's receive buffer: large while few run, smaller as more do, so memory stays bounded.
    long bufferBytes = 256 * 1024;
    size_t fewTransfers = 8;
    int64_t largeRangeBytes = 4 << 20;
    long someBufferBytes = 64 * 1024;
    size_t someTransfers = 32;
    long manyBufferBytes = 32 * 1024;
    long maxConnections = 64;
    long connectTimeoutMs = 10000;
    long stallSeconds = 30; // a transfer that moves nothing for this long fails
};

class CurlBackend : public ITransferBackend {
public:
    CurlBackend(EventLoop& loop, const CurlSettings& settings);
    ~CurlBackend() override;
    CurlBackend(const CurlBackend&) = delete;
    CurlBackend& operator=(const CurlBackend&) = delete;

    bool Ready() const { return multi_ != nullptr; }

    void Attach(ITransferSink& sink) override { sink_ = &sink; }
    void Start(TransferId id, const TransferRequest& request) override;
    void Cancel(TransferId id) override;
    void Resume(TransferId id) override;

    size_t Running() const { return easies_.size(); }

private:
    struct Easy;
    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMs, void* user);
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);
    static size_t OnWrite(char* data, size_t size, size_t count, void* user);
    bool SendHead(Easy& easy);
    void Finish(Easy& easy, CURLcode code);
    void ApplyCancels();
    void ApplyResumes();
    void ReadMessages();
    // The transfer is over: out of the multi handle, its end told, its handle back in the pool.
    void End(std::map<TransferId, std::unique_ptr<Easy>>::iterator it, CURLcode code);
    void OnSocketEvent(curl_socket_t socket, uint32_t events);
    void Release(std::unique_ptr<Easy> easy);

    EventLoop& loop_;
    ITransferSink* sink_ = nullptr;
    CurlSettings settings_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    std::string trust_; // the trust list, until it is in trustFd_
    int trustFd_ = -1; // a memory file holding it
    std::string trustPath_; // its name for libcurl
    std::map<TransferId, std::unique_ptr<Easy>> easies_;
    std::vector<std::unique_ptr<Easy>> pool_;
    std::set<TransferId> cancels_;
    std::set<TransferId> resumes_;
    LoopTimer timer_; // libcurl's timeout
    LoopNotifier pending_; // cancels and resumes are applied outside libcurl's callbacks
};

} // namespace qm::engine
