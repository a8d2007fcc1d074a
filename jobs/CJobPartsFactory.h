#pragma once
// The job manager's real parts: the file-list session, the content-length checker and the job
// downloaders of this folder. The shared library installs it at its start-up (downloadlib/TessloadLibStart.cpp);
// tests that drive the library entries with the real parts install it themselves.
//
// The file-list session and the checker take the library lock from the running network runtime's
// connection table, which holds the same lock the job manager was built with.

#include "downloadlib/IJobManagerFactory.h"

class CJobPartsFactory : public IJobManagerFactory {
public:
    // Makes the protocol classes known and installs a CJobPartsFactory for every later job manager.
    static void Install();

    // None with the engine switched off: the library starts as after an engine failure.
    std::unique_ptr<CJobDownloader> CreateEngineDownloader(IJobDownloadEventListener& listener,
                                                           const kmSmartPtr& lock) override;
    std::unique_ptr<CJobDownloader> CreateDirectDownloader(IJobDownloadEventListener& listener,
                                                           const kmSmartPtr& lock) override;
    std::unique_ptr<IFileListSession> CreateFileListSession(IDataDownloadSessionEventListener& listener) override;
    std::unique_ptr<ISizeChecker> CreateSizeChecker(IContentLengthCheckerEventListener& listener) override;
    void ApplyServiceName(CJobDownloader& engineDownloader, const char* name) override;
};
