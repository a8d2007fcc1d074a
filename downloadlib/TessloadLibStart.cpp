// The shared library's start-up: the one place where the library is put together with its real parts.

#include "downloadlib/CDownloadLibThread.h"
#include "downloadlib/LibraryStart.h"
#include "jobs/CJobPartsFactory.h"

#include <mutex>

int StartLibrary(qm::platform::WindowHandle window)
{
    // Once per process, as a later start (after a Finalize) finds the parts in place.
    static std::once_flag once;
    std::call_once(once, &CJobPartsFactory::Install);
    return CDownloadLibThread::Initialize(window);
}
