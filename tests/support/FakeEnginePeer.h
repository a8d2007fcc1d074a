#pragma once
// A stand-in for the local download engine in tests of the client layer: a blocking-socket server on its
// own thread, on 127.0.0.1 with a port of its own choosing, that speaks the engine protocol through the
// codec. It takes one connection at a time (the next once the current one ends), decodes what the library
// sends, and closes a connection on a frame the codec refuses, as the engine does.
//
//     FakeEnginePeer engine;
//     ASSERT_TRUE(engine.Start());
//     ... connect the layer to engine.Port(), pump the loop ...
//     PumpUntil([&] { return engine.Received().size() == 2; });
//     engine.Send(nwEngine::JobAccepted{key, 1, 3, size});
//
// Everything is safe to call from the test thread while the peer runs.

#include "net/EngineProtocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

class FakeEnginePeer {
    class Impl;

public:
    FakeEnginePeer();
    ~FakeEnginePeer();
    FakeEnginePeer(const FakeEnginePeer&) = delete;
    FakeEnginePeer& operator=(const FakeEnginePeer&) = delete;

    bool Start();
    void Stop();
    uint16_t Port() const;

    // Connections accepted so far, and how many of them have ended (by either side).
    int Connections() const;
    int ClosedConnections() const;
    // The messages of every connection, in order of arrival.
    std::vector<nwEngine::ToEngineMessage> Received() const;
    // Why the peer refused the library's bytes (empty while it has not).
    std::string IntakeError() const;

    // To the current connection; false without one.
    bool Send(const nwEngine::ToLibraryMessage& message);
    bool SendRaw(const std::vector<uint8_t>& bytes);
    // Ends the current connection from the engine's side.
    void CloseConnection();

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace qm::test
