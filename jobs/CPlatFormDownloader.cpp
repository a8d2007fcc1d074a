/*
 * Drives each job through a chain of callbacks: BeginJob adds a Run and checks local copies, the
 * last digest read starts the size check, its result starts the session, and the session's end
 * completes or fails the job. The address of the Run is the token that checker and session hand
 * back, and LiveRun drops calls whose Run has left m_runs. Ending a run moves it from m_runs to
 * m_deadRuns, where a one-shot timer frees it later. Results have to be collected before a run is
 * retired, since retiring stops its session.
 */
#include "jobs/CPlatFormDownloader.h"

#include "core/cpCMutex.h"
#include "core/cpCTimer.h"
#include "downloadlib/CJob.h"
#include "downloadlib/ServiceLog.h"
#include "engine-client/FileDigestReader.h"
#include "jobs/CPlatformFileSizeChecker.h"
#include "jobs/CPlatformReporter.h"
#include "jobs/CPlatformSession.h"
#include "jobs/PlatformReportRecord.h"
#include "platform/Clock.h"
#include "platform/NetworkState.h"
#include "platform/TextConversion.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The reaper fires at the timer list's next tick.
constexpr uint32_t kReaperMs = 1;

// done × 100 / total without the product overflowing (both are positive).
int32_t Percent(int64_t done, int64_t total)
{
    // For example, 150 of 200 gives 15000 / 200 = 75. The cap is INT32_MAX and not 100, so a done
    // count above the total shows as more than 100.
    int64_t product = 0;
    if (!__builtin_mul_overflow(done, int64_t(100), &product))
        return static_cast<int32_t>(std::min<int64_t>(product / total, INT32_MAX));
    // Beyond 92 PB: dividing first is close enough.
    return static_cast<int32_t>(std::min<int64_t>(done / std::max<int64_t>(total / 100, 1), INT32_MAX));
}

// Wall clock time can be set back while a job runs, so differences between two readings may be
// zero or negative; ComputeProgress allows for that.
int64_t NowSeconds()
{
    return qm::platform::WallClockNow().seconds;
}

} // namespace

// Defined here because the header only forward-declares the checker and session types, and
// unique_ptr needs them complete to delete them.
CPlatFormDownloader::Run::Run() = default;
CPlatFormDownloader::Run::~Run() = default;

CPlatFormDownloader::CPlatFormDownloader(IJobDownloadEventListener* listener, const kmSmartPtr& lock)
    : CJobDownloader(listener, lock), m_reporter(std::make_unique<CPlatformReporter>(lock))
{
    m_digests = std::make_unique<qm::engine::FileDigestReader>(
        lock, [this](uint64_t ticket, const qm::engine::FileDigestReader::Digest& digest) {
            OnSignedCopyRead(ticket, digest);
        });
}

CPlatFormDownloader::~CPlatFormDownloader()
{
    {
        // The inner block ends the guard before the base class, which provides Lock(), is
        // destroyed.
        cpCLockGuard guard(Lock().As<cpCMutex>());
        if (auto* reaper = m_reaper.As<cpCTimer>())
            reaper->Stop();
        m_reaper.Reset();
        for (auto& run : m_runs) {
            // Listeners are cleared before Stop and before the runs are freed, so that neither
            // step calls back into a downloader that is half gone.
            if (run->checker)
                run->checker->SetListener(nullptr, nullptr);
            if (run->session) {
                run->session->SetListener(nullptr, nullptr);
                run->session->Stop();
            }
        }
        m_runs.clear();
        m_deadRuns.clear();
        m_reporter.reset();
        m_digests.reset();
    }
    WriteLog("[TessloadLib] CPlatFormDownloader Destroy");
}

// --- Jobs ---

int CPlatFormDownloader::BeginJob(CJob* job)
{
    // A job has at most one run; the lookups by job return the first match and rely on this.
    if (FindRun(job))
        return DLR_FAILED;
    // This is the flag PollJob maintains, not a fresh look at the network.
    if (NetworkLost())
        return DLR_NETWORK_LOST;
    cpCLockGuard guard(Lock().As<cpCMutex>());
    WriteLog("[TessloadLib] CPlatFormDownloader Begin");
    auto run = std::make_unique<Run>();
    run->job = job;
    // The reference outlives the move into m_runs because the Run itself stays on the heap. The
    // run has to be listed before the checks start, as the callbacks search m_runs for it.
    Run& started = *run;
    m_runs.push_back(std::move(run));
    CheckSignedCopies(started);
    return DLR_OK;
}

void CPlatFormDownloader::CheckSignedCopies(Run& run)
{
    const auto& files = run.job->Files();
    for (size_t i = 0; i < files.size(); ++i) {
        JobFileRecord& file = *files[i];
        // A verdict from an earlier start must not carry over, so each file begins as not vouched
        // for.
        file.signedCopy.reset();
        if (!file.verify || !file.signedFile)
            continue;
        qm::platform::Folder folder = qm::platform::Folder::Open(file.folder);
        std::optional<qm::platform::FileIdentity> identity =
            folder.IsOpen() ? folder.Identity(file.fileName) : std::nullopt;
        // Only a plain file of the signed size can be the signed file; a link is never vouched for.
        if (!identity || !identity->regular || identity->size != file.signedFile->size)
            continue;
        const std::string path = file.folder + file.fileName;
        // A copy the engine finished and nobody changed since needs no read: its pieces digest says.
        if (file.signedFile->pieces)
            if (std::optional<qm::engine::TrustedPieces> trusted = qm::engine::TrustedPiecesDigest(path)) {
                if (trusted->identity == *identity && trusted->pieces == *file.signedFile->pieces)
                    file.signedCopy = *identity;
                // A pieces record settles the matter either way: if it disagrees, signedCopy stays
                // empty and no read is queued.
                continue;
            }
        uint64_t ticket = m_digests->Read(path, qm::engine::DigestKindFor(*file.signedFile));
        // Ticket 0 is not recorded, so the run does not wait for an answer to it. The identity
        // taken before the read is kept to detect a change made during it.
        if (ticket != 0)
            run.copyReads.push_back(Run::CopyRead{ticket, i, *identity});
    }
    if (run.copyReads.empty())
        StartSizeCheck(run);
}

// Tickets are looked up across all runs, and one that no listed run holds is ignored. Whether or
// not the digest matches, the read counts as finished, so a bad copy merely leaves signedCopy
// empty and never holds up the size check.
void CPlatFormDownloader::OnSignedCopyRead(uint64_t ticket, const std::optional<qm::engine::FileDigests>& digests)
{
    for (const std::unique_ptr<Run>& held : m_runs) {
        Run& run = *held;
        auto read = std::find_if(run.copyReads.begin(), run.copyReads.end(),
                                 [ticket](const Run::CopyRead& each) { return each.ticket == ticket; });
        if (read == run.copyReads.end())
            continue;
        // Copied out first, because erase invalidates the iterator.
        Run::CopyRead done = *read;
        run.copyReads.erase(read);
        const auto& files = run.job->Files();
        if (done.file < files.size()) {
            JobFileRecord& file = *files[done.file];
            qm::platform::Folder folder = qm::platform::Folder::Open(file.folder);
            std::optional<qm::platform::FileIdentity> now =
                folder.IsOpen() ? folder.Identity(file.fileName) : std::nullopt;
            // What was read must still be what is there.
            if (file.signedFile && qm::engine::MatchesExpectation(*file.signedFile, digests) && now &&
                *now == done.identity)
                file.signedCopy = done.identity;
        }
        if (run.copyReads.empty())
            StartSizeCheck(run);
        // Leaving here keeps the loop off m_runs once the size check has started, as its callbacks
        // may retire the run and change that list.
        return;
    }
}

void CPlatFormDownloader::EndJob(CJob* job)
{
    // A job without a run, such as one already retired by a failed size check, needs nothing more.
    Run* run = RunOf(job);
    if (!run)
        return;
    cpCLockGuard guard(Lock().As<cpCMutex>());
    ReportResults(*run);
    RetireRun(run);
}

// Messages go out only when the shared flag changes: of ten polls during one outage, the first
// queues the loss messages and the other nine do nothing.
void CPlatFormDownloader::PollJob(CJob* job)
{
    if (qm::platform::IsNetworkConnected()) {
        if (NetworkLost() == 1) {
            SetNetworkLost(0);
            NotifyJobMessage(job, DLM_NETWORK_BACK, nullptr);
        }
        return;
    }
    if (NetworkLost() == 0) {
        SetNetworkLost(1);
        // A message may make the host stop jobs: walk a copy.
        std::vector<CJob*> jobs = Jobs();
        for (CJob* held : jobs)
            NotifyJobMessage(held, DLM_NETWORK_LOST, nullptr);
    }
}

// --- Size check ---

void CPlatFormDownloader::StartSizeCheck(Run& run)
{
    if (run.checker)
        run.checker->SetListener(nullptr, nullptr);
    // A checker being replaced may have a call of its own on the stack: it goes with the run.
    auto checker = std::make_unique<CPlatformFileSizeChecker>(this, &run, Lock());
    CPlatformFileSizeChecker* started = checker.get();
    if (run.checker) {
        // An otherwise empty Run serves as the carrier that lets the old checker wait in
        // m_deadRuns.
        auto old = std::make_unique<Run>();
        old->checker = std::move(run.checker);
        m_deadRuns.push_back(std::move(old));
        StartReaper();
    }
    run.checker = std::move(checker);
    // Start comes last, with the checker already stored, so a callback made from inside it finds
    // the run complete. If that callback retires the run, the object still lives on in m_deadRuns.
    started->Start(run.job->Files());
}

void CPlatFormDownloader::OnFileSizeCheckDone(void* user, const PlatformSizeResult& result)
{
    Run* run = LiveRun(user);
    if (!run)
        return;
    WriteLog("[TessloadLib] CPlatFormDownloader FileSizeCheck Completed");
    NotifyJobSize(run->job, result.fileCount, result.totalBytes);
    // The notification may lead the host to stop the job, which retires this run; going on would
    // start a session for a run that is already dead.
    if (LiveRun(user) != run)
        return;
    // The result is in place before the session can report anything.
    run->size = result;
    // Set after the checks, so the time they took does not lower the computed rate.
    run->startTime = NowSeconds();
    StartSession(*run);
}

void CPlatFormDownloader::OnFileSizeCheckFailed(void* user, int32_t code, const char* text)
{
    Run* run = LiveRun(user);
    if (!run)
        return;
    CJob* job = run->job;
    RetireRun(run);
    // The job leaves without EndJob and keeps its running state; the host learns why.
    DetachJob(job);
    job->QueueMessage(code, text);
}

// --- Session ---

void CPlatFormDownloader::StartSession(Run& run)
{
    if (run.session) {
        run.session->SetListener(nullptr, nullptr);
        run.session->Stop();
        auto old = std::make_unique<Run>();
        old->session = std::move(run.session);
        m_deadRuns.push_back(std::move(old));
        StartReaper();
    }
    run.session = std::make_unique<CPlatformSession>(this, &run, Lock());
    // The rate mark is set before Start. The sizes come from run.size, so the size check result
    // must be stored before this method is called.
    run.session->SetFastRate(run.job->StartMark());
    run.session->Start(run.job->Files(), run.size.fileSizes);
}

void CPlatFormDownloader::OnSessionDone(void* user)
{
    Run* run = LiveRun(user);
    if (!run)
        return;
    int32_t files = run->session ? run->filesDone : 0;
    CJob* job = run->job;
    // Complete means every file of the job is done (they are done in order); a job short of one ends
    // with its failure instead, and stays until the host stops it.
    if (size_t(files) != job->Files().size()) {
        const auto& records = job->Files();
        // Files finish in order, so the count doubles as the index of the first unfinished one:
        // with 2 of 5 done, records[2] supplies the URL.
        std::string text = size_t(files) < records.size() && records[size_t(files)] ? records[size_t(files)]->url : "";
        NotifyJobMessage(job, DLM_FAILED, text.c_str());
        return;
    }
    // Results and the final progress both read the session, so they come before RetireRun stops
    // it. Complete is called only if DetachJob succeeds.
    ReportResults(*run);
    UpdateProgress(*run);
    RetireRun(run);
    if (DetachJob(job))
        job->Complete(files);
}

void CPlatFormDownloader::OnSessionFailed(void* user, const char* text)
{
    // The run is not retired here; it keeps its place in m_runs until EndJob.
    if (Run* run = LiveRun(user))
        NotifyJobMessage(run->job, DLM_FAILED, text);
}

void CPlatFormDownloader::OnSessionMessage(void* user, int32_t code, const char* text)
{
    if (Run* run = LiveRun(user))
        NotifyJobMessage(run->job, code, text);
}

void CPlatFormDownloader::OnFileOpened(const char* path, void* user)
{
    Run* run = LiveRun(user);
    if (!run || !path)
        return;
    // OnFileDone finds this entry again by comparing path text, so the path must equal folder plus
    // file name exactly.
    run->job->WrittenFiles().push_back(JobWrittenFile{path, 0});
}

void CPlatFormDownloader::OnFileDone(void* user, const PlatformSessionFile& file)
{
    Run* run = LiveRun(user);
    if (!run)
        return;
    std::string path = file.folder + file.fileName;
    for (JobWrittenFile& written : run->job->WrittenFiles()) {
        if (written.path == path) {
            written.done = 1;
            break;
        }
    }
    // Counted even if no written entry matched; OnSessionDone compares this number with the job's
    // file count.
    run->filesDone += 1;
    NotifyFileDone(run->job, path.c_str(), file.url.c_str());
}

void CPlatFormDownloader::OnSessionProgress(void* user)
{
    if (Run* run = LiveRun(user))
        UpdateProgress(*run);
}

// --- Progress and results ---

DownloadLibJobProgress CPlatFormDownloader::ComputeProgress(const Run& run, int64_t now)
{
    DownloadLibJobProgress block{};
    const CPlatformSession* session = run.session.get();
    block.totalBytes = run.size.totalBytes;
    block.fileCount = run.size.fileCount;
    block.doneBytes = session ? session->RunningCount() : 0;
    block.filesDone = session ? run.filesDone : 0;
    if (block.doneBytes > 0 && block.totalBytes > 0)
        block.percent = Percent(block.doneBytes, block.totalBytes);
    int64_t elapsed = now - run.startTime;
    block.rateStatistic = elapsed;
    // Bytes present before the start are left out of the rate. With 1000 total, 200 present and
    // 700 done after 10 s, the rate is 500 / 10 = 50 and the time left 300 / 50 = 6 s. If no time
    // has passed, the rate stays 0.
    if (elapsed > 0 && block.doneBytes >= run.size.presentBytes) {
        int64_t rate = (block.doneBytes - run.size.presentBytes) / elapsed;
        block.bytesPerSecond = static_cast<int32_t>(std::min<int64_t>(rate, INT32_MAX));
    }
    // With a rate of 0 the divisor becomes 1, so the field then holds the number of bytes left.
    block.secondsLeft = (block.totalBytes - block.doneBytes) / (block.bytesPerSecond == 0 ? 1 : block.bytesPerSecond);

    const PlatformSessionFile* file = session ? session->CurrentFile() : nullptr;
    if (file) {
        block.fileIndex = file->index;
        block.fileTotalBytes = file->size;
        block.fileDoneBytes = file->resumeOffset + file->received;
        // Rate and time left are copied from the whole job, not worked out per file.
        block.fileBytesPerSecond = block.bytesPerSecond;
        block.fileSecondsLeft = block.secondsLeft;
        if (block.fileDoneBytes > 0 && block.fileTotalBytes > 0)
            block.filePercent = Percent(block.fileDoneBytes, block.fileTotalBytes);
        // One byte is reserved for the terminator, and a long name is cut between characters so
        // that no partial UTF-8 sequence is left.
        std::string_view name = qm::platform::CutAtUtf8Boundary(file->fileName, sizeof block.fileName - 1);
        std::memcpy(block.fileName, name.data(), name.size());
        block.fileName[name.size()] = '\0';
    }
    return block;
}

void CPlatFormDownloader::UpdateProgress(Run& run)
{
    UpdateJobProgress(run.job, ComputeProgress(run, NowSeconds()));
}

void CPlatFormDownloader::ReportResults(const Run& run)
{
    if (!run.session || !m_reporter)
        return;
    // The first call, with no buffer, only yields the count used to size the records; the second
    // fills them, and its own count is the one reported.
    int32_t count = run.session->GetResults(nullptr);
    if (count < 1)
        return;
    std::vector<uint8_t> records(size_t(count) * PlatformReportRecord::kSize);
    count = run.session->GetResults(records.data());
    m_reporter->Report(uint32_t(count), records.data());
}

// --- Runs ---

const CPlatFormDownloader::Run* CPlatFormDownloader::FindRun(const CJob* job) const
{
    for (const auto& run : m_runs) {
        if (run->job == job)
            return run.get();
    }
    return nullptr;
}

CPlatFormDownloader::Run* CPlatFormDownloader::RunOf(const CJob* job)
{
    for (const auto& run : m_runs) {
        if (run->job == job)
            return run.get();
    }
    return nullptr;
}

// Only addresses are compared and user is never dereferenced, so a stale pointer is harmless and
// yields null.
CPlatFormDownloader::Run* CPlatFormDownloader::LiveRun(void* user) const
{
    for (const auto& run : m_runs) {
        if (run.get() == user)
            return run.get();
    }
    return nullptr;
}

void CPlatFormDownloader::RetireRun(Run* run)
{
    // Leaving m_runs comes first, so any call arriving during the teardown below fails LiveRun. A
    // run that is not listed is ignored, which makes a second retire harmless.
    auto found = std::find_if(m_runs.begin(), m_runs.end(), [run](const auto& held) { return held.get() == run; });
    if (found == m_runs.end())
        return;
    std::unique_ptr<Run> dead = std::move(*found);
    m_runs.erase(found);
    // Cancelled so that no digest read keeps working for a run that nobody waits on.
    for (const Run::CopyRead& read : dead->copyReads)
        m_digests->Cancel(read.ticket);
    dead->copyReads.clear();
    if (dead->checker)
        dead->checker->SetListener(nullptr, nullptr);
    if (dead->session) {
        dead->session->SetListener(nullptr, nullptr);
        dead->session->Stop();
    }
    m_deadRuns.push_back(std::move(dead));
    StartReaper();
}

void CPlatFormDownloader::StartReaper()
{
    // One pending timer serves all dead runs. Once the downloader is retired no timer is started,
    // and the runs wait for the destructor.
    if (m_reaper || IsRetired())
        return;
    if (m_reaper.Create(KM_CLSID_TIMER))
        m_reaper.As<cpCTimer>()->Start(kReaperMs, &CPlatFormDownloader::ReaperCallback, this, Lock());
}

void CPlatFormDownloader::ReaperCallback(void* user)
{
    static_cast<CPlatFormDownloader*>(user)->DeleteDeadRuns();
}

void CPlatFormDownloader::DeleteDeadRuns()
{
    // A timer call starts from the loop: no checker or session call of a dead run is on the stack.
    if (auto* reaper = m_reaper.As<cpCTimer>())
        reaper->Stop();
    // The timer is held locally because this runs inside its own callback. Emptying m_reaper lets
    // a later StartReaper create a new one.
    kmSmartPtr reaper = std::move(m_reaper);
    m_reaper.Reset();
    std::vector<std::unique_ptr<Run>> dead;
    // Swapping first means the runs are destroyed from a local list, so m_deadRuns can take new
    // entries meanwhile.
    dead.swap(m_deadRuns);
    dead.clear();
}

bool CPlatFormDownloader::IsDeliveringReports() const
{
    return m_reporter && m_reporter->IsDelivering();
}
