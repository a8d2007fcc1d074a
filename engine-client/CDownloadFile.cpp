/*
 * Decides which URL of one download is fetched next and takes in what arrives. GetNextUrl offers
 * the hash, then the signature, then the file itself; OnDownloaded clears a side file's URL once
 * its content is held, which moves the sequence on. The manifest and the package are passed to the
 * owner, whose result is returned.
 */
#include "engine-client/CDownloadFile.h"

CDownloadFile::CDownloadFile(IDownloadFileEventListener* owner, const char* url, const char* hashUrl, const char* name,
                             const char* folder)
    : m_owner(owner), m_url(url ? url : ""), m_hashUrl(hashUrl ? hashUrl : ""), m_folder(folder ? folder : ""),
      m_name(name ? name : "")
{
    // Present but empty until the hash arrives. IsManifest tests it, so it must be set before the
    // call below.
    if (!m_hashUrl.empty())
        m_expectedHash.emplace();
    if (!IsManifest())
        m_signatureUrl = m_url + ".sig";
}

int32_t CDownloadFile::GetNextUrl(kmCString& out)
{
    const std::string& next = !m_hashUrl.empty() ? m_hashUrl : !m_signatureUrl.empty() ? m_signatureUrl : m_url;
    out.Assign(next.c_str());
    return 1;
}

bool CDownloadFile::IsFinished()
{
    // Only a stored hash or signature means that more is to be fetched; a new file counts as
    // finished too.
    return m_state != kStateHashReceived;
}

int32_t CDownloadFile::GetUrlKind(const char* url)
{
    if (IsManifest())
        return kKindManifest;
    if (!url || !*url)
        return kKindNone;
    if (m_hashUrl == url)
        return kKindHash;
    if (m_signatureUrl == url)
        return kKindSignature;
    if (m_url == url)
        return kKindFile;
    return kKindNone;
}

int32_t CDownloadFile::OnDownloaded(const char* url, const uint8_t* data, int64_t size, int32_t* state)
{
    if (!url || !data || size <= 0 || !state)
        return 2;
    if (IsManifest()) {
        m_state = *state = kStateManifestHandled;
        return m_owner->OnManifestDownloaded(this, data, size);
    }
    if (!m_hashUrl.empty() && m_hashUrl == url) {
        m_state = *state = kStateHashReceived;
        m_expectedHash.emplace(data, data + size);
        m_hashUrl.clear();
        return 0;
    }
    if (!m_signatureUrl.empty() && m_signatureUrl == url) {
        m_state = *state = kStateHashReceived;
        m_signature.emplace(reinterpret_cast<const char*>(data), size_t(size));
        m_signatureUrl.clear();
        return 0;
    }
    if (m_url == url) {
        // The state is set before the owner is called, so it stands whatever result the owner
        // gives.
        m_state = *state = kStateFileHandled;
        return m_owner->OnFileDownloaded(this, m_expectedHash ? &*m_expectedHash : nullptr, data, size);
    }
    return 1;
}

void CDownloadFile::DropHash()
{
    m_hashUrl.clear();
    m_expectedHash.reset();
}

void CDownloadFile::AskForSignatureAgain()
{
    // A signature already held is kept and not fetched again.
    if (!m_signature && !IsManifest())
        m_signatureUrl = m_url + ".sig";
}
