/*
 * Reads the service log from the beginning on each TakeNew call, collects the failure lines after
 * the last launch line and returns those beyond the count already handed out. Combine then reduces
 * such a batch to a single cause.
 */
#include "launcher/CServiceLogCauses.h"

#include "settings/ServiceLogPlace.h"

#include <fstream>
#include <sstream>

namespace {

constexpr const char* kLaunchMarker = "] [TessloadLib] Launch(";
constexpr const char* kTlsSubject = "TLS handshake with ";

} // namespace

std::vector<std::string> CServiceLogCauses::TakeNew()
{
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return {};
    std::vector<std::string> causes;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find(kLaunchMarker) != std::string::npos) {
            causes.clear(); // a later start of the library: what came before is another run's
            continue;
        }
        std::string::size_type marker = line.find(qm::servicelog::kCauseMarker);
        if (marker != std::string::npos)
            causes.push_back(line.substr(marker + std::char_traits<char>::length(qm::servicelog::kCauseMarker)));
    }
    // Fewer lines than were handed out means a new run: with taken_ at 3 and one line after a
    // fresh launch, that line is returned.
    if (causes.size() < taken_)
        taken_ = 0; // the log was started anew
    std::vector<std::string> fresh(causes.begin() + std::ptrdiff_t(taken_), causes.end());
    taken_ = causes.size();
    return fresh;
}

std::string CServiceLogCauses::Combine(const std::vector<std::string>& causes)
{
    if (causes.empty())
        return {};
    std::string last = causes.back();
    for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) {
        // rfind from position 0 tests only for a prefix.
        if (it->rfind(kTlsSubject, 0) != 0)
            continue;
        std::string::size_type subjectEnd = last.find(": ");
        std::string subject = subjectEnd == std::string::npos ? last : last.substr(0, subjectEnd);
        return subject + ": " + *it;
    }
    return last;
}
