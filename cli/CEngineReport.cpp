/*
 * Turns the download library's events and job messages into single lines for the print callback,
 * keeping just enough state not to repeat itself. Engine updates are followed from the begin
 * event, which stores the file name and size that later progress events are measured against. Both
 * event entry points end in CheckRoute, so a change of route is noticed whichever kind of news
 * comes first. CReportingLibrary feeds the report from within the workflow's own calls and returns
 * the library's results unchanged.
 */
#include "cli/CEngineReport.h"

#include <cstdio>

namespace {

constexpr auto kProgressPeriod = std::chrono::seconds(1);

std::string FileOfUrl(const std::string& url)
{
    size_t slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// One decimal, in KiB below 1048576 bytes and in MiB from there on: 524288 gives "512.0 KiB",
// 1572864 gives "1.5 MiB".
std::string Bytes(int64_t bytes)
{
    char text[32];
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / 1048576.0);
    return text;
}

} // namespace

void CEngineReport::OnLibraryEvent(int code, DownloadLibJob current)
{
    DownloadLibEngineInfo info{};
    switch (code) {
    case DLE_ENGINE_UPDATE_BEGIN:
        if (DownloadLibGetEngineInfo(nullptr, &info) == DLR_OK) {
            updateFile_ = FileOfUrl(info.fileUrl);
            updateSize_ = info.fileSize;
            // No real tenth equals -1, so even a first progress event at tenth 0 counts as new.
            lastTenth_ = -1;
            readyShown_ = false;
            print_("Engine update: fetching " + updateFile_ + " (" + Bytes(updateSize_) + ")");
        }
        break;
    case DLE_ENGINE_UPDATE_PROGRESS:
        // The size check guards the division below; without a known size no progress is printed.
        if (DownloadLibGetEngineInfo(nullptr, &info) == DLR_OK && updateSize_ > 0) {
            // A line a second at most, and the last one when the file is whole.
            auto now = std::chrono::steady_clock::now();
            int tenth = int(info.fileBytes * 10 / updateSize_);
            bool whole = info.fileBytes >= updateSize_;
            // A tenth held back by the period isn't stored, so a later event can still print it. A
            // whole file skips the period but still needs a new tenth: with 10 of 10 MiB the tenth
            // is 10, printed once and then equal to lastTenth_.
            if (tenth != lastTenth_ && (whole || now - lastProgress_ >= kProgressPeriod)) {
                lastTenth_ = tenth;
                lastProgress_ = now;
                print_("Engine update: " + updateFile_ + " " + Bytes(info.fileBytes) + " of " + Bytes(updateSize_));
            }
        }
        break;
    case DLE_ENGINE_READY:
        // Also after an update that found nothing to start; the connection then tells.
        if (!readyShown_)
            print_("Engine update done: connecting to the engine");
        readyShown_ = true;
        break;
    case DLE_ENGINE_FAILED:
        print_("Engine update failed: downloads go the direct way");
        break;
    case DLE_RESUME_QUERY:
        print_("The engine asks whether to resume from the part already saved");
        break;
    case DLE_ENGINE_PATH_DENIED:
        print_("The engine could not be unpacked: downloads go the direct way");
        break;
    default:
        break;
    }
    CheckRoute(current);
}

void CEngineReport::OnJobMessage(DownloadLibJob job, int32_t code, const char* text)
{
    if (code == DLM_JOB_RETURNED)
        print_("The engine gave the download back");
    else if (code == DLM_FAILED && text && *text)
        print_(std::string("Download failed: ") + text);
    CheckRoute(job);
}

// Prints only when the route differs from the last one seen. A null job, a failed query or a route
// not yet chosen leaves route_ as it was. route_ is kept across jobs, so a second job on the same
// route adds no line.
void CEngineReport::CheckRoute(DownloadLibJob job)
{
    DownloadLibEngineInfo info{};
    if (!job || DownloadLibGetEngineInfo(job, &info) != DLR_OK || info.route == DLJ_ROUTE_NONE)
        return;
    if (info.route == route_)
        return;
    // Must be read before route_ is overwritten: it tells a job that began the direct way from one
    // that moved there from the engine.
    bool first = route_ == DLJ_ROUTE_NONE;
    route_ = info.route;
    if (route_ == DLJ_ROUTE_ENGINE) {
        print_("Path: the download goes through the engine");
        return;
    }
    std::string line = first ? "Path: the download goes the direct way" : "Path: the download goes on the direct way";
    // Ends the fixed array in any case before it is read as a string.
    info.directReason[sizeof info.directReason - 1] = '\0';
    if (info.directReason[0])
        line += std::string(": ") + info.directReason;
    print_(line);
}

int CReportingLibrary::StartJob(DownloadLibJob job)
{
    int result = library_.StartJob(job);
    // Code 0 is passed for the sake of the route check, so the route can be told right after the
    // start instead of at the next event. It runs whatever the result was.
    report_.OnLibraryEvent(0, job);
    return result;
}

int CReportingLibrary::GetMessage(DownloadLibJob job, DownloadLibJobMessage* message)
{
    int result = library_.GetMessage(job, message);
    if (result == DLR_OK && message)
        report_.OnJobMessage(job, message->code, message->text);
    return result;
}
