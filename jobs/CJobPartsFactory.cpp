#include "jobs/CJobPartsFactory.h"

#include "core/cpCQoS.h"
#include "downloadlib/CJobDownloader.h"
#include "downloadlib/CJobManager.h"
#include "downloadlib/ServiceLog.h"
#include "engine-client/CEngineDownloader.h"
#include "jobs/CContentLengthChecker.h"
#include "jobs/CDataDownloadSession.h"
#include "jobs/CPlatFormDownloader.h"
#include "settings/Settings.h"

#include "net/nwCHttpClientExLayer.h"
#include "net/nwLog.h"
#include "net/nwRegisterClasses.h"

namespace {

// The library lock, as the running runtime holds it; empty without a runtime.
kmSmartPtr LibraryLock()
{
    cpCQoS* table = cpCQoS::Instance();
    return table ? table->LockHolder() : kmSmartPtr();
}

} // namespace

void CJobPartsFactory::Install()
{
    // The protocol module's diagnostics (the trust list's lines among them) go to the service log.
    nwSetLogSink(&WriteLog);
    nwRegisterClasses();
    nwCHttpClientExLayer::SetHeaderDeadlineMs(qm::settings::HttpHeaderDeadlineMs());
    CJobManager::SetFactory(std::make_shared<CJobPartsFactory>());
}

std::unique_ptr<CJobDownloader> CJobPartsFactory::CreateEngineDownloader(IJobDownloadEventListener& listener,
                                                                         const kmSmartPtr& lock)
{
    if (!qm::settings::EngineEnabled())
        return nullptr;
    return std::make_unique<CEngineDownloader>(&listener, lock);
}

std::unique_ptr<CJobDownloader> CJobPartsFactory::CreateDirectDownloader(IJobDownloadEventListener& listener,
                                                                         const kmSmartPtr& lock)
{
    return std::make_unique<CPlatFormDownloader>(&listener, lock);
}

std::unique_ptr<IFileListSession> CJobPartsFactory::CreateFileListSession(IDataDownloadSessionEventListener& listener)
{
    kmSmartPtr lock = LibraryLock();
    if (!lock)
        return nullptr;
    return std::make_unique<CDataDownloadSession>(listener, lock);
}

std::unique_ptr<ISizeChecker> CJobPartsFactory::CreateSizeChecker(IContentLengthCheckerEventListener& listener)
{
    kmSmartPtr lock = LibraryLock();
    if (!lock)
        return nullptr;
    return std::make_unique<CContentLengthChecker>(listener, lock);
}

void CJobPartsFactory::ApplyServiceName(CJobDownloader& engineDownloader, const char*)
{
    if (auto* engine = dynamic_cast<CEngineDownloader*>(&engineDownloader))
        engine->ApplyServiceName();
}
