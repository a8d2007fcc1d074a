#pragma once
// Makes the protocol module's classes known to the object factory (kmSmartPtr::Create). Call once before
// any of them is created, and before the first CDax: it also hands the TLS start-up and clean-up steps to
// the network runtime. Calling again does nothing. Thread-safe.

void nwRegisterClasses();
