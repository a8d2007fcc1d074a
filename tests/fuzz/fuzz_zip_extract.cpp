// Feeds arbitrary bytes to the zip unpacker: whatever the archive holds, only plain files and folders
// appear, and only inside the target folder.

#include "engine-client/CGZipExtractAction.h"
#include "tests/fuzz/ExtractSandbox.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qm::fuzz::ExtractSandbox sandbox;
    CGZipExtractAction action;
    int code = action.Extract(data, static_cast<int64_t>(size), sandbox.Target().c_str());
    if (code < kExtractOk || code > kExtractIncomplete)
        std::abort();
    sandbox.CheckAndEmpty();
    return 0;
}
