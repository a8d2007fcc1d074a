/*
 * Runs two fetches in sequence and holds back the first one's result until the second has vouched
 * for it. Start launches the list fetch, whose relay then starts the signed-document fetch, and
 * that one's relay leads to the check of both. Success fills m_files, sets m_verified and tells
 * the listener, while a refusal logs its cause and reports a failure. The getters answer nothing
 * while m_verified is false. SetUrl has to come before Start, because it also sets the base for
 * the keys in m_files.
 */
#include "jobs/CSignedFileListSession.h"

#include "downloadlib/ServiceLog.h"
#include "engine-client/SignedProductList.h"
#include "platform/Clock.h"

#include <algorithm>

namespace {

constexpr const char* kSerialKind = "product";

// The URL a host makes of an entry: the list's folder followed by the entry with "\" read as "/".
std::string EntryUrl(const std::string& listUrl, std::string entry)
{
    // With the list at "a/b/list.txt", the entry "bin\x.dat" becomes "a/b/bin/x.dat"; a list URL
    // without "/" leaves the entry alone.
    std::replace(entry.begin(), entry.end(), '\\', '/');
    size_t slash = listUrl.rfind('/');
    return (slash == std::string::npos ? std::string() : listUrl.substr(0, slash + 1)) + entry;
}

} // namespace

void CSignedFileListSession::Relay::OnDataDownloaded(const char* buffer, int64_t size)
{
    if (m_document)
        m_owner.OnDocumentDownloaded(buffer, size);
    else
        m_owner.OnListDownloaded();
}

void CSignedFileListSession::Relay::OnDataDownloadFailed(int32_t reason)
{
    // Whatever reason the document fetch gives, the listener gets the bad-response one through
    // Refuse; a failed list fetch passes its own reason on.
    if (m_document)
        m_owner.Refuse("the product list is not signed by the publisher (the signed list could not be fetched)");
    else
        m_owner.m_listener.OnDataDownloadFailed(reason);
}

void CSignedFileListSession::Relay::OnDataDownloadTick()
{
    m_owner.m_listener.OnDataDownloadTick();
}

// The relays are declared before the two fetches, so they exist when the fetches take references
// to them and are destroyed after them.
CSignedFileListSession::CSignedFileListSession(IDataDownloadSessionEventListener& listener, const kmSmartPtr& lock,
                                               std::string publicKeyHex)
    : m_listener(listener), m_publicKey(std::move(publicKeyHex)), m_listRelay(*this, false),
      m_documentRelay(*this, true), m_list(m_listRelay, lock), m_document(m_documentRelay, lock)
{
}

CSignedFileListSession::~CSignedFileListSession() = default;

void CSignedFileListSession::SetUrl(const char* url)
{
    m_url = url ? url : "";
    m_list.SetUrl(url);
    m_document.SetUrl((m_url + qm::engine::kSignedListSuffix).c_str());
}

void CSignedFileListSession::Start()
{
    // Results of an earlier run must go first, or the getters would answer for the old list during
    // the new fetch.
    m_verified = false;
    m_files.clear();
    m_document.Close(false);
    m_list.Start();
}

int64_t CSignedFileListSession::ContentLength() const
{
    return m_verified ? m_list.ContentLength() : 0;
}

const char* CSignedFileListSession::Data() const
{
    return m_verified ? m_list.Data() : nullptr;
}

const SignedFileExpectation* CSignedFileListSession::SignedFile(const std::string& urlText) const
{
    auto found = m_files.find(urlText);
    // The pointer leads into m_files, so it holds only until the next Start or the session's end.
    return m_verified && found != m_files.end() ? &found->second : nullptr;
}

void CSignedFileListSession::OnListDownloaded()
{
    m_document.Start();
}

void CSignedFileListSession::OnDocumentDownloaded(const char* buffer, int64_t size)
{
    // A null buffer or a size of 0 or less gives an empty view; a negative length cast to size_t
    // would become huge.
    std::string_view document(buffer ? buffer : "", buffer && size > 0 ? size_t(size) : 0);
    std::string_view list(m_list.Data() ? m_list.Data() : "", size_t(std::max<int64_t>(m_list.ContentLength(), 0)));
    qm::engine::SignedProductList signedList;
    qm::engine::ProductListCheck check =
        qm::engine::VerifyProductList(m_publicKey, document, list, qm::engine::AcceptedSerial(kSerialKind, m_publicKey),
                                      qm::platform::WallClockNow().seconds, signedList);
    if (check != qm::engine::ProductListCheck::kGood) {
        Refuse(qm::engine::ProductListCheckText(check));
        return;
    }
    if (!qm::engine::RaiseAcceptedSerial(kSerialKind, m_publicKey, signedList.serial))
        WriteLogF("[TessloadLib] The product list's serial could not be kept (%llu)",
                  static_cast<unsigned long long>(signedList.serial));
    for (const qm::engine::SignedProductFile& file : signedList.files) {
        SignedFileExpectation expected;
        expected.entry = file.entry;
        expected.size = file.size;
        expected.sha256 = file.sha256;
        expected.pieces = file.pieces;
        // The first of two entries that give the same URL stays, as emplace does not overwrite.
        m_files.emplace(EntryUrl(m_url, file.entry), std::move(expected));
    }
    // Set before the listener is called, so that it can already use the getters from inside that
    // call.
    m_verified = true;
    WriteLogF("[TessloadLib] Product list verified (serial %llu, %zu files)",
              static_cast<unsigned long long>(signedList.serial), m_files.size());
    m_listener.OnDataDownloaded(m_list.Data(), m_list.ContentLength());
}

void CSignedFileListSession::Refuse(const std::string& cause)
{
    WriteFailureCause("file list " + m_url, cause);
    m_listener.OnDataDownloadFailed(CDataDownloadSession::kReasonBadResponse);
}
