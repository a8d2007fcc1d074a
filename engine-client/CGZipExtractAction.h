#pragma once
// Unpacks a ZIP archive held in memory (stored and deflated entries). A folder entry creates its
// folder; a file entry gets its folders, its data, its mode and its modification time.

#include "engine-client/IExtractAction.h"

class CGZipExtractAction : public IExtractAction {
public:
    int Extract(const void* data, int64_t size, const char* folder) override;
};
