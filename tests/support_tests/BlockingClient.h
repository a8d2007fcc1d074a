#pragma once
// A plain blocking TCP client on 127.0.0.1 for testing the fixture servers themselves. Every read
// gives up after 30 seconds so a broken server fails the test instead of hanging it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

class BlockingClient {
public:
    // A response split at its header block.
    struct Response {
        int status = 0; // 0 when there is no complete header block
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        std::optional<std::string> Header(std::string_view name) const; // case-insensitive
    };
    static Response Parse(std::string_view bytes);

    BlockingClient() = default;
    ~BlockingClient() { Close(); }
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    bool Connect(uint16_t port);
    bool Send(std::string_view bytes);
    // Reads until the peer ends the stream (FIN or reset) or a read times out.
    void ReadToEnd();
    // Reads until the bytes received contain `text`; false if the stream ends first.
    bool ReadUntil(std::string_view text);
    // Reads until at least `size` bytes have arrived; false if the stream ends first.
    bool ReadAtLeast(size_t size);
    // Half-closes: the peer reads the end of the request stream.
    void FinishSending();
    void Close();

    const std::string& Received() const { return received_; }
    // Reads that returned data before CR LF CR LF was first seen, counting the one that completed it.
    int ReadsToHeaderEnd() const { return readsToHeaderEnd_; }
    bool EndedCleanly() const { return ended_ && !reset_; } // a FIN
    bool WasReset() const { return reset_; }

    // Connects, sends a GET (Connection: close) with the extra header lines (each ended by CR LF) and reads to the end.
    static Response Get(uint16_t port, std::string_view target, std::string_view extraHeaders = {});

private:
    bool ReadOnce();

    int fd_ = -1;
    std::string received_;
    int reads_ = 0;
    int readsToHeaderEnd_ = 0;
    bool ended_ = false;
    bool reset_ = false;
};

} // namespace qm::test
