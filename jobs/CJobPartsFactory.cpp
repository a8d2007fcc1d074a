/*
 * Connects the job manager to the concrete downloaders and sessions. Install prepares the network
 * module and registers the factory; the Create methods then build each part on request, guided by
 * the settings. A null result means that the part is not available: the engine downloader tells
 * the listener why, while the file-list session and size checker return null when there is no
 * library lock.
 */
#include "jobs/CJobPartsFactory.h"

#include "core/cpCQoS.h"
#include "downloadlib/CJobDownloader.h"
#include "downloadlib/CJobManager.h"
#include "downloadlib/ServiceLog.h"
#include "engine-client/CEngineDownloader.h"
#include "engine-client/SignedDocument.h"
#include "jobs/CContentLengthChecker.h"
#include "jobs/CDataDownloadSession.h"
#include "jobs/CPlatFormDownloader.h"
#include "jobs/CSignedFileListSession.h"
#include "settings/Settings.h"

#include "net/nwCHttpClientExLayer.h"
#include "net/nwLog.h"
#include "net/nwRegisterClasses.h"

#include <cstdlib>

namespace {

// The library lock, as the running runtime holds it; empty without a runtime.
kmSmartPtr LibraryLock()
{
    cpCQoS* table = cpCQoS::Instance();
    return table ? table->LockHolder() : kmSmartPtr();
}

} // namespace

// The log sink is set first, so that anything logged during registration already reaches the
// service log. The factory comes last, when the classes its parts rely on are known.
void CJobPartsFactory::Install()
{
    // The protocol module's diagnostics (the trust list's lines among them) go to the service log.
    nwSetLogSink(&WriteLog);
    nwRegisterClasses();
    nwCHttpClientExLayer::SetHeaderDeadlineMs(qm::settings::HttpHeaderDeadlineMs());
    CJobManager::SetFactory(std::make_shared<CJobPartsFactory>());
}

// The listener is called before this returns null, so it must be ready for OnEngineNotUsed while
// the downloader is still being created.
std::unique_ptr<CJobDownloader> CJobPartsFactory::CreateEngineDownloader(IJobDownloadEventListener& listener,
                                                                         const kmSmartPtr& lock)
{
    if (!qm::settings::EngineEnabled()) {
        listener.OnEngineNotUsed("the engine is switched off (QUILLMARK_ENGINE=off)");
        return nullptr;
    }
    // Without the publisher's key no engine package can be verified, so none is fetched or started.
    if (qm::engine::CanonicalPublicKey(qm::settings::EnginePublicKey()).empty()) {
        // Read only to choose the message: a variable with unusable text is reported as a bad key,
        // an unset or empty one as a build without a key.
        const char* set = std::getenv(qm::settings::kEnginePublicKeyVariable);
        listener.OnEngineNotUsed(
            set && *set
                ? "QUILLMARK_ENGINE_PUBKEY is not a public key (64 hex digits): no engine package can be verified"
                : "this build has no engine signing key (QM_ENGINE_PUBKEY): no engine package can be verified");
        return nullptr;
    }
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
    // The setting decides the type of session here, once per session; a later change does not
    // affect one already created.
    if (qm::settings::ProductVerificationOn())
        return std::make_unique<CSignedFileListSession>(listener, lock, qm::settings::ProductPublicKey());
    WriteLog("[TessloadLib] The product's files are not verified (no product key)");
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
    // A downloader of another type fails the cast and is left as it is. The name argument is not
    // used.
    if (auto* engine = dynamic_cast<CEngineDownloader*>(&engineDownloader))
        engine->ApplyServiceName();
}
