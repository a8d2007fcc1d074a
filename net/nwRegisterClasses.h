#pragma once
// Makes the protocol module's classes known to the object factory (kmSmartPtr::Create). Call once before
// any of them is created; calling again does nothing. Thread-safe.

void nwRegisterClasses();
