/*
 * Translates between typed engine messages and protocol frames. Each request ends in Send, which
 * encodes the message and passes the bytes down the stack; each arriving frame reaches a static
 * handler, which decodes it and calls the matching listener method. RegisterHandlers ties frame
 * types to those handlers and must run before data arrives. The only state is the listener and its
 * user pointer, and OnClosed drops the listener.
 */
#include "net/nwCCDNLocalClientLayer.h"

#include <string>
#include <vector>

using Listener = nwICDNLocalClientEventListener;

kmResult nwCCDNLocalClientLayer::SetListener(Listener* listener, void* user)
{
    m_listener = listener;
    m_user = user;
    return NW_OK;
}

// Encodes the whole message into a local buffer before anything is sent, so a message the codec
// refuses leaves no partial bytes on the wire. The buffer may hold several frames, and its size
// must fit the int32_t length of nwBuffer. It can die on return because the connection copies the
// bytes.
template <class Message>
kmResult nwCCDNLocalClientLayer::Send(const Message& message)
{
    if (!Connection())
        return NW_E_FAIL;
    std::vector<uint8_t> frames;
    if (!nwEngine::Encode(message, frames) || frames.size() > size_t(INT32_MAX))
        return NW_E_FAIL;
    return kmSucceeded(SendDown(nwBuffer{frames.data(), int32_t(frames.size())})) ? NW_OK : NW_E_FAIL;
}

kmResult nwCCDNLocalClientLayer::SendJobMode(const nwEngine::JobMode& record)
{
    return Send(record);
}

// An empty text still reports a missing connection, so the caller gets the same failure as for a
// real send.
kmResult nwCCDNLocalClientLayer::SendJobText(const nwEngine::JobText& record)
{
    if (record.text.empty())
        return Connection() ? NW_OK : NW_E_FAIL;
    return Send(record);
}

// A description of exactly kSingleFrameJobLimit bytes already takes the frame-by-frame path. A job
// with three files then makes five sends: a header with count 3, files 0, 1 and 2, and the end.
kmResult nwCCDNLocalClientLayer::SendJob(const nwEngine::Job& record)
{
    if (nwEngine::JobDescriptionSize(record) < nwEngine::kSingleFrameJobLimit)
        return Send(record);
    // A large job goes frame by frame (the same frames Encode makes), so only what the socket has not
    // taken yet is held a second time.
    if (record.files.size() > UINT32_MAX)
        return NW_E_FAIL;
    // All URLs are checked before the header goes out. Otherwise a bad URL in the last file would
    // be found only after the earlier frames were sent, leaving the engine with half a job.
    for (const nwEngine::FileRecord& file : record.files)
        if (file.url.size() > nwEngine::kMaxUrlLength || file.url.find('\0') != std::string::npos)
            return NW_E_FAIL;
    kmResult result = Send(nwEngine::JobHeader{record.jobKey, uint32_t(record.files.size()), record.serviceName});
    // The first failed send stops the loop, and the end message is then not sent.
    for (size_t i = 0; result == NW_OK && i < record.files.size(); ++i)
        result = Send(nwEngine::JobFile{record.jobKey, uint32_t(i), record.files[i]});
    return result == NW_OK ? Send(nwEngine::JobEnd{record.jobKey}) : result;
}

kmResult nwCCDNLocalClientLayer::SendJobHeader(const nwEngine::JobHeader& record)
{
    return Send(record);
}

kmResult nwCCDNLocalClientLayer::SendJobFile(const nwEngine::JobFile& record)
{
    return Send(record);
}

kmResult nwCCDNLocalClientLayer::SendJobEnd(const nwEngine::JobEnd& record)
{
    return Send(record);
}

kmResult nwCCDNLocalClientLayer::SendRemoveJob(const nwEngine::RemoveJob& record)
{
    return Send(record);
}

kmResult nwCCDNLocalClientLayer::SendServiceName(const char* name)
{
    return Send(nwEngine::ServiceName{name ? std::string(name) : std::string()});
}

kmResult nwCCDNLocalClientLayer::SendJobControl(const nwEngine::JobControl& record)
{
    return Send(record);
}

kmResult nwCCDNLocalClientLayer::SendFirstStart(uint32_t jobKey)
{
    return Send(nwEngine::FirstStart{jobKey});
}

kmResult nwCCDNLocalClientLayer::SendResumeAnswer(const nwEngine::ResumeAnswer& record)
{
    return Send(record);
}

kmResult nwCCDNLocalClientLayer::SendReconnectNotice()
{
    return Send(nwEngine::ReconnectNotice{});
}

// One handler is generated per message type, with the listener method fixed at compile time; a
// Slot whose parameter does not match Message does not compile. Decoding comes before the listener
// test, so a malformed payload closes the connection even when nobody listens. A negative length
// is refused first because the cast to size_t would make it huge.
template <class Message, void (Listener::*Slot)(void*, const Message&)>
void nwCCDNLocalClientLayer::OnFrame(const uint8_t* payload, int32_t length, void* user)
{
    auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
    Message message;
    if (length < 0 || !nwEngine::Decode(payload, size_t(length), message)) {
        self->RejectFrame();
        return;
    }
    if (self->m_listener)
        (self->m_listener->*Slot)(self->m_user, message);
}

// Written out by hand because the listener method takes only the job key, without the user
// pointer, and so does not fit OnFrame's Slot.
void nwCCDNLocalClientLayer::OnResumeQuestionFrame(const uint8_t* payload, int32_t length, void* user)
{
    auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
    nwEngine::ResumeQuestion message;
    if (length < 0 || !nwEngine::Decode(payload, size_t(length), message)) {
        self->RejectFrame();
        return;
    }
    if (self->m_listener)
        self->m_listener->OnResumeQuestion(message.jobKey);
}

// A new incoming message needs its own line here, since a frame type without a handler closes the
// connection.
bool nwCCDNLocalClientLayer::RegisterHandlers()
{
    using namespace nwEngine;
    nwCStreamDispatcher& d = Dispatcher();
    d.SetMaxPayloadLength(kMaxPayload);
    constexpr uint16_t group = NW_FRAME_GROUP_ENGINE;
    d.RegisterHandler(group, kTypeJobAccepted, &OnFrame<JobAccepted, &Listener::OnJobAccepted>, this);
    d.RegisterHandler(group, kTypeJobRejected, &OnFrame<JobRejected, &Listener::OnJobRejected>, this);
    d.RegisterHandler(group, kTypeJobProgress, &OnFrame<JobProgress, &Listener::OnJobProgress>, this);
    d.RegisterHandler(group, kTypeFileDone, &OnFrame<FileDone, &Listener::OnFileDone>, this);
    d.RegisterHandler(group, kTypeFileDoneEx, &OnFrame<FileDoneEx, &Listener::OnFileDoneEx>, this);
    d.RegisterHandler(group, kTypeJobFinished, &OnFrame<JobFinished, &Listener::OnJobFinished>, this);
    d.RegisterHandler(group, kTypeJobNotice, &OnFrame<JobNotice, &Listener::OnJobNotice>, this);
    d.RegisterHandler(group, kTypeNetworkLost, &OnFrame<NetworkLost, &Listener::OnNetworkLost>, this);
    d.RegisterHandler(group, kTypeNetworkRestored, &OnFrame<NetworkRestored, &Listener::OnNetworkRestored>, this);
    d.RegisterHandler(group, kTypeResumeQuestion, &OnResumeQuestionFrame, this);
    d.RegisterHandler(group, kTypeEngineState, &OnFrame<EngineState, &Listener::OnEngineState>, this);
    return true;
}

bool nwCCDNLocalClientLayer::OnConnected()
{
    if (m_listener)
        m_listener->OnConnected(m_user);
    return true;
}

// The listener and user pointer are copied out first, so nothing in the layer is touched after the
// callback starts.
void nwCCDNLocalClientLayer::OnClosed()
{
    Listener* listener = m_listener;
    void* user = m_user;
    m_listener = nullptr;
    if (listener)
        listener->OnClosed(user);
}

bool nwCCDNLocalClientLayer::OnConnectFailed()
{
    if (m_listener)
        m_listener->OnConnectFailed(m_user);
    return true;
}
