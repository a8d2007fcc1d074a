#pragma once
// Unpacks a 7z archive held in memory. Folder entries are not written: the folders of each file's name
// are created with it.

#include "engine-client/IExtractAction.h"

class C7ZipExtractAction : public IExtractAction {
public:
    int Extract(const void* data, int64_t size, const char* folder) override;
};
