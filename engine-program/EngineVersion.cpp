// The version text in a section of its own, readable from the file without running it.
#include "platform/ElfVersion.h"

extern const char kEngineVersion[];
__attribute__((section(".qm_version"), used)) const char kEngineVersion[] = QM_ENGINE_VERSION;
