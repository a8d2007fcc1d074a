#pragma once
// The library's start-up, called by DownloadLibInitialize. Each build of the entries links its own:
//   LibraryStart.cpp      in qm_downloadlib, the static library the tests link: the job manager's parts
//                         come from whatever factory was set (CJobManager::SetFactory), or none;
//   TessloadLibStart.cpp  in the shared library hosts load: installs the real parts (jobs/,
//                         engine-client/) first.
// Same contract as CDownloadLibThread::Initialize.

#include "platform/MessageLoop.h"

int StartLibrary(qm::platform::WindowHandle window);
