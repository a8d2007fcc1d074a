/* A host written in C that links the shared library alone: the public header compiles as C (with its
 * layout checks), and the entries behave from a C caller. Exit status 0 when everything held. */

#include "downloadlib/TessloadLib.h"

#include <stdio.h>

static int g_failures = 0;

static void Expect(int condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        ++g_failures;
    }
}

int main(void)
{
    DownloadLibJob job = 0;
    int64_t size = -3;

    Expect(DownloadLibCreateJob(&job) == DLR_FAILED, "create before initialise");
    Expect(DownloadLibGetCheckedTotalSize() == 0, "total before initialise");
    DownloadLibFinalize();

    Expect(DownloadLibInitialize(0) == DLR_OK, "initialise");
    Expect(DownloadLibInitialize(0) == DLR_ALREADY_INITIALIZED, "initialise twice");
    Expect(DownloadLibCreateJob(&job) == DLR_OK && job != 0, "create");
    Expect(DownloadLibMarkFirstStart(job) == DLR_OK, "mark first start");
    /* No downloader in this build of the library yet: starting is refused, never faked. */
    Expect(DownloadLibStartJob(job) == DLR_FAILED, "start without files");
    Expect(DownloadLibGetRemainingSize(job, &size) == DLR_FAILED && size == -3, "remaining without a checker");
    Expect(DownloadLibDeleteJob(job) == DLR_OK, "delete");
    Expect(DownloadLibDeleteJob(job) == DLR_FAILED, "delete twice");
    DownloadLibFinalize();

    Expect(DownloadLibCreateJob(&job) == DLR_FAILED, "create after finalise");
    return g_failures == 0 ? 0 : 1;
}
