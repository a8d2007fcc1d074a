#pragma once
// The updater's files in fetch order, and what is done with a fetched document: the manifest becomes
// the list of engine files to fetch; a package is checked (block hashes, then its signature) and only
// then unpacked into its folder.
//
// Result codes: 0 success; 2 empty data or bad arguments; 3 manifest without version, or a manifest entry
// without url; 4 hash or signature check failed; 5 unknown archive type or failed extraction; 6
// extraction finished with the extractor's code 5; 7 downloader folder could not be created.

#include "engine-client/CDownloadFile.h"
#include "engine-client/IDownloadFileEventListener.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class CDownloadFileList : public IDownloadFileEventListener {
public:
    CDownloadFileList() = default;
    CDownloadFileList(const CDownloadFileList&) = delete;
    CDownloadFileList& operator=(const CDownloadFileList&) = delete;
    ~CDownloadFileList() override = default;

    // Appends a file; 0 (nothing added) for a null or empty URL or a file already fetching that URL next.
    int32_t AddFile(const char* url, const char* hashUrl, const char* name, const char* folder);

    // The first file, in list order, that is not busy and may be tried once more (a try is taken unless it
    // is unlimited); it becomes busy. Null when there is none.
    CDownloadFile* PickNext();
    // The first file whose next URL is the given one; null for an empty URL or none.
    CDownloadFile* FindByNextUrl(const char* url);
    void Remove(CDownloadFile* file);
    void SetUnlimited(bool unlimited);

    bool Empty() const { return m_files.empty(); }
    size_t Count() const { return m_files.size(); }
    const std::string& NewVersion() const { return m_newVersion; }

    // IDownloadFileEventListener
    int32_t OnManifestDownloaded(void* cookie, const uint8_t* data, int64_t size) override;
    int32_t OnFileDownloaded(void* cookie, const std::vector<uint8_t>* expectedHash, const uint8_t* data,
                             int64_t size) override;

private:
    std::list<std::unique_ptr<CDownloadFile>> m_files;
    std::string m_newVersion;
};

// The engine program's version text (its version section); false for an empty path, a missing file or
// a file without one.
bool GetFileVersionString(const char* path, kmCString& out);
