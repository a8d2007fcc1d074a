#include "jobs/CPlatformFileSizeChecker.h"

#include "downloadlib/CJob.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/CPlatformFileSizeCheckSession.h"

#include <algorithm>

namespace {

uint64_t FileSystemFreeBytes(const std::string& folder)
{
    uint64_t free = 0;
    GetDiskFreeBytes(folder, free);
    return free;
}

} // namespace

CPlatformFileSizeChecker::CPlatformFileSizeChecker(ICheckerEventListener* listener, void* user, const kmSmartPtr& lock)
    : m_listener(listener), m_user(user), m_lock(lock), m_freeBytes(&FileSystemFreeBytes)
{
}

CPlatformFileSizeChecker::~CPlatformFileSizeChecker()
{
    m_life.reset();
    m_active.clear();
    m_retired.clear();
}

void CPlatformFileSizeChecker::SetListener(ICheckerEventListener* listener, void* user)
{
    m_listener = listener;
    m_user = user;
}

void CPlatformFileSizeChecker::SetFreeBytesSource(FreeBytesSource source)
{
    m_freeBytes = source ? std::move(source) : FreeBytesSource(&FileSystemFreeBytes);
}

bool CPlatformFileSizeChecker::Add(PlatformSizeResult& result, const JobFileRecord& file)
{
    // A signed copy already here has the signed size, and its bytes are present.
    const bool here = file.size < 0 && file.signedCopy && file.signedFile;
    const int64_t size = here ? file.signedFile->size : file.size;
    const int64_t present = here ? size : file.bytesReceived;
    if (size < 0 || __builtin_add_overflow(result.totalBytes, size, &result.totalBytes) ||
        __builtin_add_overflow(result.presentBytes, present, &result.presentBytes))
        return false;
    result.fileSizes[file.index] = size;
    ++result.fileCount;
    return true;
}

void CPlatformFileSizeChecker::Start(const std::vector<std::unique_ptr<JobFileRecord>>& files)
{
    m_active.clear();
    m_retired.clear();
    m_pending.clear();
    m_nextIndex = 0;
    m_finished = 0;
    m_known = PlatformSizeResult{};
    m_reported = false;
    const JobFileRecord* overflowed = nullptr;
    for (const auto& file : files) {
        if (!file)
            continue;
        if (file->size < 0 && !(file->signedCopy && file->signedFile))
            m_pending.push_back(std::make_unique<JobFileRecord>(*file));
        else if (!overflowed && !Add(m_known, *file))
            overflowed = file.get();
    }
    if (overflowed) {
        FailTotal(*overflowed);
        return;
    }
    Probe();
}

void CPlatformFileSizeChecker::FailTotal(const JobFileRecord& file)
{
    m_reported = true;
    for (auto& active : m_active) // none is on the stack here, but none is deleted under a caller either
        m_retired.push_back(std::move(active));
    m_active.clear();
    std::string text = file.url;
    if (m_listener)
        m_listener->OnFileSizeCheckFailed(m_user, DLM_FAILED, text.c_str());
}

void CPlatformFileSizeChecker::Probe()
{
    std::weak_ptr<bool> life = m_life;
    while (size_t(m_nextIndex) < m_pending.size() && m_active.size() < kMaxActiveProbes && !m_reported) {
        JobFileRecord* file = m_pending[size_t(m_nextIndex)].get();
        ++m_nextIndex;
        m_active.push_back(std::make_unique<CPlatformFileSizeCheckSession>(this, file, m_lock, m_freeBytes));
        m_peakActive = std::max(m_peakActive, m_active.size());
        CPlatformFileSizeCheckSession* probe = m_active.back().get();
        probe->SetUrls(file->url);
        // A probe that fails at once reports from inside, and the listener may delete us there.
        probe->StartAttempt();
        if (life.expired())
            return;
    }
    if (m_reported || size_t(m_finished) < m_pending.size())
        return;
    PlatformSizeResult result = m_known;
    for (const auto& file : m_pending) {
        if (!Add(result, *file)) {
            // The probes are done; the failure is reported from inside the last one's callback.
            FailTotal(*file);
            return;
        }
    }
    m_reported = true;
    if (m_listener)
        m_listener->OnFileSizeCheckDone(m_user, result);
}

void CPlatformFileSizeChecker::DeleteRetiredProbes()
{
    // Only from a probe's callback at the outermost level: then no retired probe is on the stack.
    if (m_callbackDepth == 0)
        m_retired.clear();
}

void CPlatformFileSizeChecker::OnSizeProbeDone(CPlatformFileSizeCheckSession* probe)
{
    DeleteRetiredProbes();
    auto found = std::find_if(m_active.begin(), m_active.end(), [probe](const auto& p) { return p.get() == probe; });
    if (found == m_active.end())
        return;
    // The probe is still running its callback: it is deleted later, not now.
    m_retired.push_back(std::move(*found));
    m_active.erase(found);
    ++m_finished;
    std::weak_ptr<bool> life = m_life;
    ++m_callbackDepth;
    Probe();
    if (!life.expired())
        --m_callbackDepth;
}

void CPlatformFileSizeChecker::OnSizeProbeFailed(CPlatformFileSizeCheckSession* probe, int32_t code, const char* text)
{
    DeleteRetiredProbes();
    if (m_reported)
        return;
    m_reported = true;
    // The failing probe is on the stack and waits to be deleted; the others stop now, quietly.
    for (auto& active : m_active) {
        if (active.get() == probe)
            m_retired.push_back(std::move(active));
    }
    m_active.clear();
    if (m_listener)
        m_listener->OnFileSizeCheckFailed(m_user, code, text);
}
