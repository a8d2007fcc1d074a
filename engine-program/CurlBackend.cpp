/*
 * Runs HTTP transfers on libcurl's multi interface, driven by the event loop. libcurl names the
 * sockets and the timeout it waits for through OnSocket and OnTimer; when one fires,
 * curl_multi_socket_action does the work and ReadMessages collects the transfers that ended.
 * Headers and body reach the sink through OnHeaderLine and OnWrite. Cancel and Resume only record
 * an id and notify, and the loop applies them later, outside libcurl's callbacks. easies_ holds
 * the running transfers and pool_ holds idle handles for reuse.
 */
#include "engine-program/CurlBackend.h"

#include "engine-program/EngineLog.h"
#include "platform/FileSystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qm::engine {
namespace {

// A trust list is a few hundred KiB; anything far beyond that is no certificate bundle.
constexpr size_t kMaxTrustFileBytes = size_t(64) << 20;

std::string Trim(const char* begin, const char* end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        --end;
    return std::string(begin, end);
}

// The line is not null-terminated, so the length test has to come before line[nameLength] is read.
// Names match in any letter case.
bool HeaderIs(const char* line, size_t length, const char* name, std::string& value)
{
    size_t nameLength = std::strlen(name);
    if (length <= nameLength || line[nameLength] != ':' || strncasecmp(line, name, nameLength) != 0)
        return false;
    value = Trim(line + nameLength + 1, line + length);
    return true;
}

int64_t ToInt(const std::string& text)
{
    // strtoll would accept leading blanks and a sign; requiring a digit first refuses both, and -1
    // is left to mean unknown.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return -1;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    return end && *end == 0 ? int64_t(value) : -1;
}

// "bytes first-last/total" or "bytes */total".
void ParseContentRange(const std::string& value, ResponseHead& head)
{
    if (strncasecmp(value.c_str(), "bytes ", 6) != 0)
        return;
    std::string rest = value.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return;
    // A total of "*" is no number and becomes -1.
    head.rangeTotal = ToInt(Trim(rest.data() + slash + 1, rest.data() + rest.size()));
    std::string span = rest.substr(0, slash);
    size_t dash = span.find('-');
    if (dash == std::string::npos)
        return;
    int64_t first = ToInt(span.substr(0, dash));
    int64_t last = ToInt(span.substr(dash + 1));
    if (first >= 0 && last >= first) {
        head.rangeStart = first;
        head.rangeEnd = last + 1;
    }
}

} // namespace

// State of one transfer. libcurl holds its address for the callbacks and the error text, so it
// lives behind a unique_ptr: moving it between easies_ and pool_ does not move the object.
struct CurlBackend::Easy {
    CurlBackend* owner = nullptr;
    CURL* handle = nullptr;
    TransferId id = 0;
    curl_slist* headers = nullptr;
    ResponseHead head;
    bool headSent = false;
    bool stopped = false; // this side ended it
    bool paused = false; // held back until the sink has room
    char error[CURL_ERROR_SIZE] = {};
};

CurlBackend::CurlBackend(EventLoop& loop, const CurlSettings& settings)
    : loop_(loop), settings_(settings), timer_(loop,
                                               [this] {
                                                   int running = 0;
                                                   // CURL_SOCKET_TIMEOUT tells libcurl that its own
                                                   // timer ran out, not that a socket is ready.
                                                   curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
                                                   ReadMessages();
                                               }),
      pending_(loop, [this] {
          // Resumes go first: if a paused transfer was also cancelled, ApplyResumes ends it and
          // End drops its cancel, so the sink still hears of one end.
          ApplyResumes();
          ApplyCancels();
      })
{
    if (!settings_.caBundle.empty()) {
        if (std::optional<std::string> bundle = platform::ReadFileContents(settings_.caBundle, kMaxTrustFileBytes))
            trust_ = std::move(*bundle);
        else
            EngineLog::Write("cannot read the trust list %s", settings_.caBundle.c_str());
    }
    if (!settings_.extraCaFile.empty()) {
        // Keeps the two lists apart when the first does not end with a line break.
        trust_ += '\n';
        if (std::optional<std::string> extra = platform::ReadFileContents(settings_.extraCaFile, kMaxTrustFileBytes))
            trust_ += *extra;
        else
            EngineLog::Write("cannot read the extra trust list %s", settings_.extraCaFile.c_str());
    }
    // The trust list is handed to libcurl by name: a blob is copied into every transfer's connection
    // settings (hundreds of KiB each, even for plain http, where it is never used), a name is not.
    if (!trust_.empty()) {
        trustFd_ = ::memfd_create("trust", MFD_CLOEXEC);
        size_t at = 0;
        // A write may take only part of the data. If one fails, trust_ stays filled and Start
        // passes it as a blob instead.
        while (trustFd_ >= 0 && at < trust_.size()) {
            ssize_t n = ::write(trustFd_, trust_.data() + at, trust_.size() - at);
            if (n <= 0) {
                ::close(trustFd_);
                trustFd_ = -1;
                break;
            }
            at += size_t(n);
        }
        if (trustFd_ >= 0) {
            // The path works only while the descriptor is open, so it is closed last in the
            // destructor.
            trustPath_ = "/proc/self/fd/" + std::to_string(trustFd_);
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(trust_);
        }
    }
    if (loop_.Ready() && timer_.Ready() && pending_.Ready())
        multi_ = curl_multi_init();
    share_ = curl_share_init();
    // DNS answers and TLS sessions are shared by all transfers. No lock functions are set, so
    // every handle using the share must stay on one thread.
    if (share_) {
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (multi_) {
        // A connection a transfer leaves stays in the cache, and the next request to its origin goes
        // over it (no transfer asks for a fresh one or forbids reuse): the scheduler counts on that.
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, settings_.maxConnections);
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, settings_.maxConnections);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings_.maxConnections);
        // No multiplexing: each running transfer has a connection to itself, so the connection
        // limits also limit the transfers.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlBackend::OnSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlBackend::OnTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
}

// Handles leave the multi before they are cleaned up, and the share goes after all of them, since
// libcurl will not free a share still in use. The sink gets no OnEnd for transfers that were still
// running.
CurlBackend::~CurlBackend()
{
    for (auto& [id, easy] : easies_) {
        curl_multi_remove_handle(multi_, easy->handle);
        curl_slist_free_all(easy->headers);
        curl_easy_cleanup(easy->handle);
    }
    for (auto& easy : pool_)
        curl_easy_cleanup(easy->handle);
    if (multi_)
        curl_multi_cleanup(multi_);
    if (share_)
        curl_share_cleanup(share_);
    if (trustFd_ >= 0)
        ::close(trustFd_);
}

int CurlBackend::OnSocket(CURL*, curl_socket_t socket, int what, void* user, void* socketData)
{
    auto& self = *static_cast<CurlBackend*>(user);
    // The socket may be closed right after this, and its number given to a new one, so the watch
    // must go now.
    if (what == CURL_POLL_REMOVE) {
        self.loop_.Remove(socket);
        return 0;
    }
    uint32_t events = (what & CURL_POLL_IN ? uint32_t(EPOLLIN) : 0u) | (what & CURL_POLL_OUT ? uint32_t(EPOLLOUT) : 0u);
    // The socket's mark says whether it is on the loop already: libcurl keeps it for us.
    if (socketData && self.loop_.Watches(socket)) {
        self.loop_.Modify(socket, events);
        return 0;
    }
    self.loop_.Add(socket, events, [&self, socket](uint32_t got) { self.OnSocketEvent(socket, got); });
    // The mark only has to be non-null; it comes back as socketData on later calls for this
    // socket.
    curl_multi_assign(self.multi_, socket, &self);
    return 0;
}

// Only arms or disarms the timer. Calling curl_multi_socket_action from here would re-enter
// libcurl. A negative timeout means there is nothing to wait for.
int CurlBackend::OnTimer(CURLM*, long timeoutMs, void* user)
{
    auto& self = *static_cast<CurlBackend*>(user);
    if (timeoutMs < 0)
        self.timer_.Disarm();
    else
        self.timer_.Arm(timeoutMs);
    return 0;
}

void CurlBackend::OnSocketEvent(curl_socket_t socket, uint32_t events)
{
    // An error or hang-up is passed on as a flag, and libcurl finds the cause on the socket
    // itself.
    int mask = (events & EPOLLIN ? CURL_CSELECT_IN : 0) | (events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
               (events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
    int running = 0;
    curl_multi_socket_action(multi_, socket, mask, &running);
    ReadMessages();
}

void CurlBackend::Start(TransferId id, const TransferRequest& request)
{
    std::unique_ptr<Easy> easy;
    if (!pool_.empty()) {
        easy = std::move(pool_.back());
        pool_.pop_back();
        // The reset drops every option but keeps the handle, so all of them are set again below.
        curl_easy_reset(easy->handle);
    } else {
        easy = std::make_unique<Easy>();
        easy->handle = curl_easy_init();
    }
    easy->owner = this;
    easy->id = id;
    easy->head = ResponseHead{};
    easy->headSent = false;
    easy->stopped = false;
    easy->paused = false;
    easy->error[0] = 0;
    CURL* h = easy->handle;
    // This failure reaches the sink before Start returns, as does the one from
    // curl_multi_add_handle below.
    if (!h) {
        TransferResult result{TransferOutcome::Failed, "no transfer handle"};
        sink_->OnEnd(id, result);
        return;
    }
    bool secure = strncasecmp(request.url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A transfer that began with https may not be redirected to plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!trustPath_.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, trustPath_.c_str());
    } else if (!trust_.empty()) {
        // NOCOPY makes libcurl read trust_ in place, so it must not change while transfers run;
        // only the constructor writes it.
        curl_blob blob{trust_.data(), trust_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Without this a certificate directory built into libcurl could be searched as well as the
    // list given above.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The large buffer only for a large range among few transfers: a small file gains nothing from it.
    bool largeRange = request.end >= 0 && request.end - request.start >= settings_.largeRangeBytes;
    // An open-ended request has no known size and never gets the large buffer. easies_ does not
    // hold this transfer yet, so its size counts the others.
    long buffer = largeRange && easies_.size() < settings_.fewTransfers ? settings_.bufferBytes
                  : easies_.size() < settings_.someTransfers            ? settings_.someBufferBytes
                                                                        : settings_.manyBufferBytes;
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMs);
    // Less than one byte a second over stallSeconds ends the transfer as timed out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings_.stallSeconds);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tvDownload");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy->error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlBackend::OnHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, easy.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlBackend::OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, easy.get());
    curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(easy.get()));
    if (share_)
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
    char range[64];
    // request.end is exclusive while an HTTP range is inclusive: 0 to 100 is sent as "0-99". A
    // negative end asks for everything from the start on.
    if (request.end >= 0)
        std::snprintf(range, sizeof range, "%lld-%lld", (long long)request.start, (long long)request.end - 1);
    else
        std::snprintf(range, sizeof range, "%lld-", (long long)request.start);
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    curl_slist_free_all(easy->headers);
    easy->headers = nullptr;
    // A line break in the validator would begin another header line, so such a validator is left
    // out and the range goes without If-Range.
    bool validatorIsSafe = request.ifRange.find_first_of("\r\n") == std::string::npos;
    if (!request.ifRange.empty() && validatorIsSafe) {
        std::string line = "If-Range: " + request.ifRange;
        easy->headers = curl_slist_append(nullptr, line.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy->headers);
    }
    CURLMcode added = curl_multi_add_handle(multi_, h);
    if (added != CURLM_OK) {
        TransferResult result{TransferOutcome::Failed, curl_multi_strerror(added)};
        Release(std::move(easy));
        sink_->OnEnd(id, result);
        return;
    }
    // The id must not belong to a transfer still running, as emplace does not replace an entry.
    easies_.emplace(id, std::move(easy));
}

// The handle stays in place until ApplyCancels, since Cancel may be called from the sink within a
// libcurl callback, where a handle must not be removed. An unknown or finished id is ignored.
void CurlBackend::Cancel(TransferId id)
{
    auto it = easies_.find(id);
    if (it == easies_.end())
        return;
    it->second->stopped = true; // a callback still running for it stops at once
    cancels_.insert(id);
    pending_.Notify();
}

void CurlBackend::Resume(TransferId id)
{
    resumes_.insert(id);
    pending_.Notify();
}

void CurlBackend::ApplyResumes()
{
    std::set<TransferId> resumes;
    // Working on a swapped-out set lets the sink call Resume during the loop; such an id waits for
    // the next notification.
    resumes.swap(resumes_);
    for (TransferId id : resumes) {
        auto it = easies_.find(id);
        if (it == easies_.end() || !it->second->paused)
            continue;
        // Cleared before the call, because OnWrite may run inside it and set it again.
        it->second->paused = false;
        // May hand the bytes held back to OnWrite at once (and pause again).
        CURLcode code = curl_easy_pause(it->second->handle, CURLPAUSE_CONT);
        // Refused there (a split reached), the transfer is over for this side, but libcurl looks at
        // it again only at its next timer (a second or more later, every byte of it long written):
        // it ends now.
        if (code != CURLE_OK || it->second->stopped) {
            it->second->stopped = true;
            End(it, code);
        }
    }
    ReadMessages();
}

void CurlBackend::ApplyCancels()
{
    std::set<TransferId> cancels;
    cancels.swap(cancels_);
    for (TransferId id : cancels) {
        auto it = easies_.find(id);
        if (it == easies_.end())
            continue;
        // The entry leaves the map and the handle leaves libcurl before the sink is told, so
        // nothing of this transfer is active when OnEnd runs.
        std::unique_ptr<Easy> easy = std::move(it->second);
        easies_.erase(it);
        curl_multi_remove_handle(multi_, easy->handle);
        Release(std::move(easy));
        sink_->OnEnd(id, TransferResult{TransferOutcome::Stopped, "stopped"});
    }
}

// The handle must be off the multi by now. Up to 8 idle handles are kept and the rest are freed.
void CurlBackend::Release(std::unique_ptr<Easy> easy)
{
    curl_slist_free_all(easy->headers);
    easy->headers = nullptr;
    if (pool_.size() < 8)
        pool_.push_back(std::move(easy));
    else
        curl_easy_cleanup(easy->handle);
}

size_t CurlBackend::OnHeaderLine(char* data, size_t size, size_t count, void* user)
{
    auto& easy = *static_cast<Easy*>(user);
    size_t length = size * count;
    // Returning fewer bytes than were given makes libcurl abort the transfer.
    if (easy.stopped)
        return 0;
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        easy.head = ResponseHead{}; // a new answer (after a redirect or an interim one)
        return length;
    }
    std::string value;
    if (HeaderIs(data, length, "Content-Length", value))
        easy.head.contentLength = ToInt(value);
    else if (HeaderIs(data, length, "Content-Range", value))
        ParseContentRange(value, easy.head);
    else if (HeaderIs(data, length, "ETag", value))
        easy.head.etag = value;
    else if (HeaderIs(data, length, "Last-Modified", value))
        easy.head.lastModified = value;
    else if (HeaderIs(data, length, "Accept-Ranges", value))
        easy.head.acceptRanges = strcasecmp(value.c_str(), "bytes") == 0;
    return length;
}

// Called with the first body bytes, or from Finish when there were none, so the sink sees the
// final answer and not the redirects before it.
bool CurlBackend::SendHead(Easy& easy)
{
    easy.headSent = true;
    long status = 0;
    curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
    easy.head.status = status;
    if (!sink_->OnHead(easy.id, easy.head)) {
        easy.stopped = true;
        return false;
    }
    return true;
}

size_t CurlBackend::OnWrite(char* data, size_t size, size_t count, void* user)
{
    auto& easy = *static_cast<Easy*>(user);
    size_t length = size * count;
    if (easy.stopped)
        return 0;
    // headSent keeps the head from going out twice when libcurl delivers the same bytes again
    // after a pause.
    if (!easy.headSent && !easy.owner->SendHead(easy))
        return 0;
    // On a pause libcurl keeps these bytes and hands them over again after Resume, so none of them
    // may be used here.
    if (length > 0 && !easy.owner->sink_->Room(easy.id, length)) {
        easy.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!easy.owner->sink_->OnBody(easy.id, data, length)) {
        easy.stopped = true;
        return 0;
    }
    return length;
}

void CurlBackend::Finish(Easy& easy, CURLcode code)
{
    TransferResult result;
    // A response without a body never reached OnWrite, so its head goes out here; the sink may
    // still refuse it, which makes the outcome Stopped.
    if (!easy.stopped && !easy.headSent && code == CURLE_OK)
        SendHead(easy);
    // Tested before the code, because a transfer stopped in a callback arrives as a libcurl error
    // of its own.
    if (easy.stopped) {
        result.outcome = TransferOutcome::Stopped;
        result.error = "stopped";
    } else if (code == CURLE_OK) {
        result.outcome = TransferOutcome::Complete;
    } else {
        // A connection that was not made, broke off or brought no answer is kept apart from other
        // failures, such as a timeout or a bad certificate.
        bool refused = code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                       code == CURLE_GOT_NOTHING;
        result.outcome = refused ? TransferOutcome::Refused : TransferOutcome::Failed;
        result.error = easy.error[0] ? easy.error : curl_easy_strerror(code);
    }
    sink_->OnEnd(easy.id, result);
}

void CurlBackend::ReadMessages()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        void* found = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &found);
        if (!found)
            continue;
        TransferId id = static_cast<Easy*>(found)->id;
        auto it = easies_.find(id);
        // Only the Easy still registered under its id is ended.
        if (it == easies_.end() || it->second.get() != found)
            continue;
        // The result is passed by value, as removing the handle in End makes message invalid.
        End(it, message->data.result);
    }
}

void CurlBackend::End(std::map<TransferId, std::unique_ptr<Easy>>::iterator it, CURLcode code)
{
    std::unique_ptr<Easy> easy = std::move(it->second);
    // Copied before the erase, which invalidates the iterator.
    TransferId id = it->first;
    easies_.erase(it);
    curl_multi_remove_handle(multi_, easy->handle);
    // A cancel still waiting is dropped, so it cannot hit a later transfer with the same id.
    cancels_.erase(id);
    // Finish still reads the handle and its error text, so it has to run before Release.
    Finish(*easy, code);
    Release(std::move(easy));
}

} // namespace qm::engine
