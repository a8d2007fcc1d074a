// Part of the shared library only: when the library is loaded, every job manager it makes gets the real
// parts of this folder (the static library stays free of them, so its tests can hand in their own).

#include "jobs/CJobPartsFactory.h"

namespace {

[[maybe_unused]] const bool g_partsInstalled = [] {
    CJobPartsFactory::Install();
    return true;
}();

} // namespace
