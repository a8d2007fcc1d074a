#pragma once
// Sums the content lengths of a list of URLs before anything is downloaded. Each URL gets a probe
// (CContentLengthCheckSession); at most kMaxInFlight probes run at once, started in list order, each
// finished probe starting the next. One probe that fails, or names a host that cannot be reached, ends
// the whole check. The outcome reaches the listener once per Start.
//
// The checker performs one check: Reset after the outcome drops the probes but keeps the total and each
// URL's measured length. A URL with a signed size that measures another one fails the check.
// Worker thread, under the library lock (AddUrl and Start are also called from library entries on the
// host's thread, which hold the lock). The listener must outlive the checker.

#include "core/kmSmartPtr.h"
#include "downloadlib/IContentLengthCheckerEventListener.h"
#include "downloadlib/ISizeChecker.h"
#include "jobs/IContentLengthCheckSessionEventListener.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CContentLengthCheckSession;

class CContentLengthChecker : public IContentLengthCheckSessionEventListener, public ISizeChecker {
public:
    static constexpr int32_t kMaxInFlight = 5;

    // listener: not owned. lock: the library lock.
    CContentLengthChecker(IContentLengthCheckerEventListener& listener, const kmSmartPtr& lock);
    CContentLengthChecker(const CContentLengthChecker&) = delete;
    CContentLengthChecker& operator=(const CContentLengthChecker&) = delete;
    // Ends every probe's attempt without a report.
    ~CContentLengthChecker() override;

    // ISizeChecker
    int AddUrl(const char* url) override;
    // Ignored while a check runs.
    void Start() override;
    int64_t Total() const override { return m_total; }
    int64_t MeasuredSize(const std::string& url) const override;
    void ExpectSignedSize(const std::string& url, int64_t size) override;

    // IContentLengthCheckSessionEventListener
    void OnProbeDone(int32_t fileIndex, int64_t length) override;
    void OnProbeFailed(int32_t fileIndex, const char* url) override;
    void OnProbeUnreachable(int32_t fileIndex) override;

    bool IsChecking() const { return m_checking; }
    int32_t InFlight() const { return m_inFlight; }
    int32_t Completed() const { return m_completed; }
    size_t ProbeCount() const { return m_probes.size(); }
    CContentLengthCheckSession* Probe(size_t index) const;

private:
    // Ends every probe, lets go of them through the collector (a probe may be calling us) and empties the
    // array; total and completed stay.
    void Reset();
    // Starts the probe at the next index.
    void StartNext();

    IContentLengthCheckerEventListener& m_listener; // the owner, outlives the checker
    kmSmartPtr m_lock;
    int64_t m_total = 0;
    int32_t m_nextIndex = 0;
    int32_t m_inFlight = 0;
    int32_t m_completed = 0;
    int32_t m_completedBeforeStart = 0;
    std::vector<kmSmartPtr> m_probes;
    // Probes that reported in an earlier turn: their closed connections go at the next report, so a large
    // check holds a few connections, not one per URL for the collector's seconds.
    std::vector<int32_t> m_spentProbes;
    std::vector<std::string> m_urlTexts; // each probe's URL text as added, by index
    // Every URL text's measured length, kept across checks (a later check replaces it): the engine is
    // told each file's size, and checks what it reports done against it.
    std::unordered_map<std::string, int64_t> m_measured;
    std::unordered_map<std::string, int64_t> m_signed; // what the publisher signed, by URL text
    int64_t m_startTime = 0;
    bool m_checking = false;
    uint64_t m_generation = 0; // grows with every Reset
};
