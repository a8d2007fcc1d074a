# Fails unless the shared library's dynamic symbol table defines exactly the entry functions.
# -DLIBRARY=<path to libTessloadLib.so> -DNM=<nm>

set(expected
  DownloadLibAddFile DownloadLibAddSizeCheckUrl DownloadLibApplyServiceName DownloadLibCreateJob
  DownloadLibDeleteJob DownloadLibFinalize DownloadLibGetCheckedTotalSize DownloadLibGetFileDone
  DownloadLibGetFileListData DownloadLibGetFileListSize DownloadLibGetJobProgress DownloadLibGetJobResult
  DownloadLibGetMessage DownloadLibGetMessageLength DownloadLibGetRemainingSize DownloadLibGetSizeNotice
  DownloadLibInitialize DownloadLibMarkFirstStart DownloadLibRequestFileList DownloadLibSetResume
  DownloadLibStartJob DownloadLibStartSizeCheck DownloadLibStopJob
  DownloadLibGetEngineInfo)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(defined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n expected: ${expected}\n defined:  ${defined}")
endif()
