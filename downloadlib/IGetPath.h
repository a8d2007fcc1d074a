#pragma once
// The library's fixed places on disk. Every folder ends in "/". Each operation builds on the one before
// it through its virtual slot, so a class that moves the root folder moves every other path with it.

#include "core/kmCString.h"

class IGetPath {
public:
    constexpr IGetPath() = default;
    IGetPath(const IGetPath&) = delete;
    IGetPath& operator=(const IGetPath&) = delete;
    virtual ~IGetPath() = default;

    // The library's data folder; replaces the content of out.
    virtual void GetRootPath(kmCString& out) = 0;
    // GetRootPath + the downloader's folder.
    virtual void GetDownloaderPath(kmCString& out) = 0;
    // GetDownloaderPath + the engine program's file name.
    virtual void GetEnginePath(kmCString& out) = 0;
};
