#pragma once
// What every test of the jobs binary runs in: an application-data folder of its own (so the service log
// is the test run's own and readable), and a test CA that the TLS layer trusts (QUILLMARK_CA_FILE, set
// before any runtime starts). Both are made before the first test and removed after the last.

#include "tests/support/TestCa.h"

namespace qm::test {

const TestCa& SuiteCa();

} // namespace qm::test
