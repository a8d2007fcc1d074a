#pragma once
// Where the engine program is and what it is started with.

#include "core/kmCString.h"

class CBinaryExecBase {
public:
    CBinaryExecBase() = default;
    CBinaryExecBase(const CBinaryExecBase&) = delete;
    CBinaryExecBase& operator=(const CBinaryExecBase&) = delete;

    // The program's path into out when there is one to run; out is left alone otherwise.
    virtual bool GetExecutablePath(kmCString& out) = 0;
    // The arguments the program is started with, from the given text.
    virtual void GetArguments(kmCString& out, const char* given) = 0;
    virtual ~CBinaryExecBase() = default;
};
