#ifndef TESSLOADLIB_H
#define TESSLOADLIB_H
/*
 * The download library's boundary: flat entry functions, result and event codes, and the records a host
 * reads back. A host initialises the library with a window of its own, then receives every event as a
 * WM_DOWNLOADLIB_EVENT message on that window (wparam: the event code; lparam: the job handle, 0, or for
 * 527 and 528 an opaque library value) and reads the event's record through the matching entry.
 *
 * Threads: call DownloadLibInitialize, DownloadLibFinalize and every other entry from the host's own
 * thread; never call DownloadLibFinalize while another entry is running.
 *
 * Job handles are opaque and never reused within a process: a handle of a deleted job (or a message still
 * queued for it) makes every entry answer DLR_FAILED.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TESSLOAD_API __attribute__((visibility("default")))
#else
#define TESSLOAD_API
#endif

#ifdef __cplusplus
#define TESSLOAD_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define TESSLOAD_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Result codes of the entries. */
enum {
    DLR_OK = 512,
    DLR_NO_URL = 513, /* a file's URL is missing, empty or too long */
    DLR_BAD_PATH = 514, /* a file's folder is missing, empty, too long or cannot be created */
    DLR_JOB_ALREADY_QUEUED = 515, /* the downloader already holds the job */
    DLR_JOB_NOT_QUEUED = 516, /* the downloader does not hold the job */
    DLR_FAILED = 517, /* not initialised, unknown job, wrong job state, record missing, ... */
    DLR_ALREADY_INITIALIZED = 518,
    DLR_NETWORK_LOST = 519
};

/* The notification message posted to the host's window. */
enum { WM_DOWNLOADLIB_EVENT = 11024 };

/* Event codes (wparam of WM_DOWNLOADLIB_EVENT). */
enum {
    DLE_JOB_SIZE = 513, /* job; DownloadLibGetSizeNotice */
    DLE_JOB_PROGRESS = 514, /* job; DownloadLibGetJobProgress */
    DLE_FILE_DONE = 515, /* job; DownloadLibGetFileDone */
    DLE_JOB_DONE = 516, /* job; DownloadLibGetJobResult */
    DLE_JOB_MESSAGE = 517, /* job; DownloadLibGetMessageLength, then DownloadLibGetMessage */
    DLE_ENGINE_UPDATE_BEGIN = 518,
    DLE_ENGINE_UPDATE_PROGRESS = 519,
    DLE_ENGINE_READY = 520,
    DLE_ENGINE_FAILED = 521,
    DLE_FILE_LIST_READY = 522, /* DownloadLibGetFileListSize, then DownloadLibGetFileListData */
    DLE_FILE_LIST_FAILED = 523,
    DLE_RESUME_QUERY = 524, /* job; answer with DownloadLibSetResume */
    DLE_SIZE_CHECK_DONE = 525, /* DownloadLibGetCheckedTotalSize */
    DLE_SIZE_CHECK_FAILED = 526,
    DLE_ENGINE_PATH_DENIED = 527,
    DLE_DOWNLOAD_PATH_DENIED = 528,
    DLE_FILE_LIST_TICK = 529,
    DLE_ENGINE_STATE = 530
};

/* Codes inside job messages (DownloadLibJobMessage.code). */
enum {
    DLM_NO_DISK_SPACE = 513, /* text: the URL of the file concerned, or none */
    DLM_NETWORK_LOST = 515,
    DLM_NETWORK_BACK = 516,
    DLM_FAILED = 517, /* text: the URL that failed, the engine's text, or none */
    DLM_JOB_RETURNED = 518, /* the engine gave the job back; the library goes on by itself */
    DLM_NONE = 512 /* DownloadLibGetMessage on an empty queue */
};

/* A platform window of the host (0 = none). */
typedef uintptr_t DownloadLibWindow;

/* An opaque job handle; a null handle is "no job". */
typedef struct DownloadLibJobHandle* DownloadLibJob;

/* Event 513, one pending record per job. */
typedef struct DownloadLibSizeNotice {
    int32_t fileCount;
    int64_t totalBytes;
} DownloadLibSizeNotice;

/* Event 514: the job's progress block. */
typedef struct DownloadLibJobProgress {
    int64_t totalBytes;
    int64_t doneBytes; /* counting what was already on disk */
    int32_t fileCount;
    int32_t filesDone;
    int32_t bytesPerSecond;
    int64_t rateStatistic; /* a time figure whose content depends on the downloader */
    int64_t secondsLeft;
    int32_t percent;
    int32_t fileIndex; /* the file being transferred */
    int64_t fileTotalBytes;
    int64_t fileDoneBytes;
    int64_t fileBytesPerSecond;
    int64_t fileSecondsLeft;
    int32_t filePercent;
    char fileName[66]; /* at most 65 bytes, always terminated */
} DownloadLibJobProgress;

/* Event 515, queued per job. text: "URL,local path", cut to fit with its terminator. */
typedef struct DownloadLibFileDone {
    int32_t fileCount;
    int32_t sequence; /* 1 for the job's first record, then 2, 3, ... */
    char text[1024];
} DownloadLibFileDone;

/* Event 516, one pending record per job. */
typedef struct DownloadLibJobResult {
    int32_t fileCount;
    int32_t filesDone;
    int32_t reserved; /* always 0 */
} DownloadLibJobResult;

/* Event 517, queued per job. text: the caller's buffer, sized with DownloadLibGetMessageLength (or null
 * to skip the text). */
typedef struct DownloadLibJobMessage {
    int32_t code;
    char* text;
} DownloadLibJobMessage;

/* Event 522. size: on input, the size DownloadLibGetFileListSize gave. */
typedef struct DownloadLibFileListData {
    char* buffer;
    int64_t size;
} DownloadLibFileListData;

/* What the engine updater and the engine downloader last reported (the values kept for 518, 519 and 530),
 * and which downloader holds a job. */
typedef struct DownloadLibEngineInfo {
    char fileUrl[1024]; /* the engine file being fetched (518), empty before any */
    int64_t fileSize;
    int64_t fileBytes; /* its bytes so far (519) */
    int32_t status; /* the engine's last status value (530) */
    int32_t route; /* the job's downloader: DLJ_ROUTE_* */
    char directReason[256]; /* why jobs go the direct way (English, one line); empty while the engine is used */
} DownloadLibEngineInfo;

enum {
    DLJ_ROUTE_NONE = 0, /* no job given, or no downloader holds it */
    DLJ_ROUTE_ENGINE = 1, /* the engine downloader (also while the engine is being readied) */
    DLJ_ROUTE_DIRECT = 2
};

/* The records are shared between the library and hosts built separately: their layout is fixed. */
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibSizeNotice) == 16, "size notice layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibSizeNotice, totalBytes) == 8, "size notice layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, fileCount) == 16, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, bytesPerSecond) == 24, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, rateStatistic) == 32, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, percent) == 48, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, fileTotalBytes) == 56, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, filePercent) == 88, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobProgress, fileName) == 92, "progress layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibJobProgress) == 160, "progress layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibFileDone, text) == 8, "file-done layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibFileDone) == 1032, "file-done layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibJobResult) == 12, "job result layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibJobMessage, text) == sizeof(void*), "job message layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibJobMessage) == 2 * sizeof(void*), "job message layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibFileListData, size) == 8, "file-list data layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibFileListData) == 16, "file-list data layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibJob) == sizeof(void*), "job handles are pointer-sized");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibEngineInfo, fileSize) == 1024, "engine info layout");
TESSLOAD_STATIC_ASSERT(offsetof(DownloadLibEngineInfo, directReason) == 1048, "engine info layout");
TESSLOAD_STATIC_ASSERT(sizeof(DownloadLibEngineInfo) == 1304, "engine info layout");

/* Lifecycle. */
TESSLOAD_API int DownloadLibInitialize(DownloadLibWindow window);
/* Also after a failed DownloadLibInitialize. Jobs still there are deleted. */
TESSLOAD_API void DownloadLibFinalize(void);

/* File list. */
TESSLOAD_API int DownloadLibRequestFileList(void);
/* Stores the size only when data is held (size > 0); the output is left alone otherwise. */
TESSLOAD_API int DownloadLibGetFileListSize(int64_t* size);
/* Copies only when data->size equals the held size exactly and data->buffer is not null. */
TESSLOAD_API int DownloadLibGetFileListData(DownloadLibFileListData* data);

/* Size check. */
TESSLOAD_API int DownloadLibAddSizeCheckUrl(const char* url);
TESSLOAD_API int DownloadLibStartSizeCheck(void);
/* 0 when the library is not initialised or no URL was added. */
TESSLOAD_API int64_t DownloadLibGetCheckedTotalSize(void);

/* Jobs. */
TESSLOAD_API int DownloadLibApplyServiceName(void);
/* *job must be null (or a handle that is no longer a job); receives the new job. */
TESSLOAD_API int DownloadLibCreateJob(DownloadLibJob* job);
/* Only while the job is idle. folder: "\" counts as "/"; the folder is created when missing. */
TESSLOAD_API int DownloadLibAddFile(DownloadLibJob job, const char* url, const char* folder);
TESSLOAD_API int DownloadLibStartJob(DownloadLibJob job);
TESSLOAD_API int DownloadLibStopJob(DownloadLibJob job);
TESSLOAD_API int DownloadLibDeleteJob(DownloadLibJob job);
TESSLOAD_API int DownloadLibMarkFirstStart(DownloadLibJob job);
/* The answer to DLE_RESUME_QUERY: 1 resume, 0 start anew. */
TESSLOAD_API int DownloadLibSetResume(DownloadLibJob job, int resume);
TESSLOAD_API int DownloadLibGetRemainingSize(DownloadLibJob job, int64_t* bytes);

/* Event records. With no record to give, the caller's record is left as it was (DLR_OK). */
TESSLOAD_API int DownloadLibGetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice);
TESSLOAD_API int DownloadLibGetJobProgress(DownloadLibJob job, DownloadLibJobProgress* progress);
TESSLOAD_API int DownloadLibGetFileDone(DownloadLibJob job, DownloadLibFileDone* record);
TESSLOAD_API int DownloadLibGetJobResult(DownloadLibJob job, DownloadLibJobResult* result);
/* The oldest message's text length plus its terminator; 0 without a message or without text. */
TESSLOAD_API int DownloadLibGetMessageLength(DownloadLibJob job, int32_t* length);
/* Removes the oldest message; its text is copied unbounded, so size the buffer with the call above. */
TESSLOAD_API int DownloadLibGetMessage(DownloadLibJob job, DownloadLibJobMessage* message);
/* The engine's update and state, and the route of `job` (null: DLJ_ROUTE_NONE). DLR_FAILED for a job
 * that is not the library's. */
TESSLOAD_API int DownloadLibGetEngineInfo(DownloadLibJob job, DownloadLibEngineInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* TESSLOADLIB_H */
