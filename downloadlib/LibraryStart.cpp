/*
 * Passes the window on and the result back, installing no factory.
 */
#include "downloadlib/LibraryStart.h"

#include "downloadlib/CDownloadLibThread.h"

int StartLibrary(qm::platform::WindowHandle window)
{
    return CDownloadLibThread::Initialize(window);
}
