#pragma once
// The parts the job manager builds around itself: the two job downloaders, the file-list session and the
// size checker. The library installs the factory of its own parts; tests install theirs. Without a
// factory (or where it answers null) the job manager runs without that part, and the entries that need
// it answer DLR_FAILED.
//
// Every operation is called with the library lock held: the downloaders from CJobManager::Initialize on
// the host's thread, the session and the checker from the first entry that needs them.

#include "core/kmSmartPtr.h"

#include <memory>

class CJobDownloader;
class IContentLengthCheckerEventListener;
class IDataDownloadSessionEventListener;
class IFileListSession;
class IJobDownloadEventListener;
class ISizeChecker;

class IJobManagerFactory {
public:
    virtual ~IJobManagerFactory() = default;

    // Created in this order; lock is the library lock.
    virtual std::unique_ptr<CJobDownloader> CreateEngineDownloader(IJobDownloadEventListener& listener,
                                                                   const kmSmartPtr& lock) = 0;
    virtual std::unique_ptr<CJobDownloader> CreateDirectDownloader(IJobDownloadEventListener& listener,
                                                                   const kmSmartPtr& lock) = 0;
    virtual std::unique_ptr<IFileListSession> CreateFileListSession(IDataDownloadSessionEventListener& listener) = 0;
    virtual std::unique_ptr<ISizeChecker> CreateSizeChecker(IContentLengthCheckerEventListener& listener) = 0;

    // Hands the service name to the engine downloader (one this factory made).
    virtual void ApplyServiceName(CJobDownloader& engineDownloader, const char* name) = 0;

protected:
    IJobManagerFactory() = default;
};
