/*
 * Turns a list of URLs into one total size. AddUrl creates a probe per URL, Start launches the
 * first few, and OnProbeDone adds each accepted length and either launches the next probe or ends
 * the check. Both success and failure go through Reset before the listener is called, so the
 * listener finds the checker idle. A probe's index is its position in m_probes and m_urlTexts, and
 * the trimmed URL text is the key of both size maps.
 */
#include "jobs/CContentLengthChecker.h"

#include "core/cpCMutex.h"
#include "core/kmCGarbageCollector.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/CContentLengthCheckSession.h"
#include "platform/Clock.h"

#include <string>

namespace {

std::string TrimmedUrl(const std::string& text)
{
    // For " ab\n" first is 1 and last is 2, so substr(1, 2) gives "ab". Text of blanks alone has
    // to leave early, because substr with npos as its start would throw.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

CContentLengthChecker::CContentLengthChecker(IContentLengthCheckerEventListener& listener, const kmSmartPtr& lock)
    : m_listener(listener), m_lock(lock)
{
}

// CloseAttempt comes before DeferSpent because it is what turns a running connection into a spent
// one. Clearing the owner last keeps a probe that is still referenced elsewhere from calling a
// destroyed checker.
CContentLengthChecker::~CContentLengthChecker()
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    for (auto it = m_probes.rbegin(); it != m_probes.rend(); ++it) {
        auto* probe = it->As<CContentLengthCheckSession>();
        probe->CloseAttempt();
        probe->DeferSpent();
        probe->SetOwner(nullptr);
    }
    m_probes.clear();
}

CContentLengthCheckSession* CContentLengthChecker::Probe(size_t index) const
{
    return index < m_probes.size() ? m_probes[index].As<CContentLengthCheckSession>() : nullptr;
}

// Gives -1 for a URL without a stored length, which keeps "not measured" apart from a measured
// size of 0.
int64_t CContentLengthChecker::MeasuredSize(const std::string& url) const
{
    auto found = m_measured.find(TrimmedUrl(url));
    return found == m_measured.end() ? -1 : found->second;
}

void CContentLengthChecker::ExpectSignedSize(const std::string& url, int64_t size)
{
    m_signed[TrimmedUrl(url)] = size;
}

int CContentLengthChecker::AddUrl(const char* url)
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    // The size before the push is the new probe's index, so the probe and its text must be
    // appended together.
    kmSmartPtr probe = CContentLengthCheckSession::New(this, int32_t(m_probes.size()), m_lock);
    probe.As<CContentLengthCheckSession>()->SetUrl(url);
    m_probes.push_back(std::move(probe));
    m_urlTexts.push_back(TrimmedUrl(url ? url : ""));
    return DLR_OK;
}

void CContentLengthChecker::Start()
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    if (m_checking)
        return;
    m_startTime = qm::platform::WallClockNow().seconds;
    WriteLogF("[TessloadLib] Start ContentLength Check file:%d", int(m_probes.size()));
    if (m_probes.empty()) {
        m_listener.OnSizeCheckDone(m_total);
        return;
    }
    m_checking = true;
    m_completedBeforeStart = m_completed;
    // A probe that fails inside TryNext runs Reset and the listener before StartNext returns. The
    // listener may already have added URLs for another check, so the list alone cannot show that
    // this one ended; the generation can.
    uint64_t generation = m_generation;
    while (size_t(m_nextIndex) < m_probes.size() && m_inFlight < kMaxInFlight) {
        StartNext();
        if (generation != m_generation)
            return; // a probe failed at once and the check is over
    }
}

// The local holder keeps the probe referenced until TryNext returns, even when a report from
// inside it makes Reset clear the list.
void CContentLengthChecker::StartNext()
{
    // The counts first: the probe may report before TryNext returns.
    kmSmartPtr probe = m_probes[size_t(m_nextIndex)];
    ++m_nextIndex;
    ++m_inFlight;
    probe.As<CContentLengthCheckSession>()->TryNext();
}

// Both checks come before any bookkeeping, so a refused length changes neither the total nor the
// measured sizes.
void CContentLengthChecker::OnProbeDone(int32_t fileIndex, int64_t length)
{
    int64_t total = 0;
    if (length < 0 || __builtin_add_overflow(m_total, length, &total)) {
        // A total that does not fit is no total: the check fails with this probe's URL.
        CContentLengthCheckSession* probe = Probe(size_t(fileIndex));
        std::string url = probe ? probe->Url() : std::string();
        WriteLogF("[TessloadLib] ContentLength Check Failed reason:%s file:%d url:%s", "TotalOverflow", fileIndex,
                  url.c_str());
        OnProbeFailed(fileIndex, url.c_str());
        return;
    }
    if (fileIndex >= 0 && size_t(fileIndex) < m_urlTexts.size()) {
        CContentLengthCheckSession* probe = Probe(size_t(fileIndex));
        // With a signed size of 1000, a measured 998 fails the check. An answer without a
        // Content-Length measures -1 and is not compared.
        auto expected = m_signed.find(m_urlTexts[size_t(fileIndex)]);
        int64_t measured = probe ? probe->MeasuredLength() : -1;
        // The publisher's size is the file's: another answer is a failure of this file, not a new total.
        if (probe && expected != m_signed.end() && measured >= 0 && measured != expected->second) {
            std::string url = probe->Url();
            WriteLogF("[TessloadLib] ContentLength Check Failed reason:%s file:%d url:%s", "NotSignedSize", fileIndex,
                      url.c_str());
            WriteFailureCause("size check " + url, "the server's size " + std::to_string(measured) +
                                                       " differs from the publisher's list (" +
                                                       std::to_string(expected->second) + " bytes)");
            OnProbeFailed(fileIndex, url.c_str());
            return;
        }
    }
    m_total = total;
    if (fileIndex >= 0 && size_t(fileIndex) < m_urlTexts.size()) {
        CContentLengthCheckSession* probe = Probe(size_t(fileIndex));
        const std::string& text = m_urlTexts[size_t(fileIndex)];
        // An answer without a length erases the figure of an earlier check, so MeasuredSize gives
        // -1 and not a stale size.
        if (probe && probe->MeasuredLength() >= 0)
            m_measured[text] = probe->MeasuredLength();
        else
            m_measured.erase(text);
    }
    // The reporting probe is left out because its own connection may still be on the call stack.
    // If probe 0 reports and then probe 3, the second report releases 0 and leaves 3 for the next
    // one.
    for (int32_t spent : m_spentProbes)
        if (spent != fileIndex)
            if (CContentLengthCheckSession* earlier = Probe(size_t(spent)))
                earlier->ReleaseSpent();
    m_spentProbes.clear();
    m_spentProbes.push_back(fileIndex);
    --m_inFlight;
    ++m_completed;
    // m_completed keeps counting across checks. If it stood at 3 before a check of two URLs, the
    // first report gives 4 - 3 = 1 and goes on, the second gives 2 and finishes.
    if (size_t(m_completed - m_completedBeforeStart) < m_probes.size()) {
        if (size_t(m_nextIndex) < m_probes.size() && m_inFlight < kMaxInFlight)
            StartNext();
        return;
    }
    int64_t seconds = qm::platform::WallClockNow().seconds - m_startTime;
    WriteLogF("[TessloadLib] ContentLength Check Complete file:%d sec:%d", m_completed, int(seconds));
    Reset();
    m_listener.OnSizeCheckDone(m_total);
}

void CContentLengthChecker::OnProbeFailed(int32_t, const char* url)
{
    std::string failed = url ? url : ""; // the probe's text; the probe is let go of below
    Reset();
    m_listener.OnSizeCheckFailed(failed.c_str());
}

void CContentLengthChecker::OnProbeUnreachable(int32_t)
{
    Reset();
    m_listener.OnSizeCheckUnreachable();
}

// Start can get here through a probe that fails at once, while it already holds the lock, so the
// mutex must allow the same thread to lock it again.
void CContentLengthChecker::Reset()
{
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    for (auto it = m_probes.rbegin(); it != m_probes.rend(); ++it) {
        auto* probe = it->As<CContentLengthCheckSession>();
        probe->CloseAttempt();
        probe->SetOwner(nullptr);
        kmCGarbageCollector::Get()->Defer(*it);
    }
    m_probes.clear();
    m_spentProbes.clear();
    m_urlTexts.clear();
    m_nextIndex = 0;
    m_inFlight = 0;
    m_checking = false;
    ++m_generation;
}
