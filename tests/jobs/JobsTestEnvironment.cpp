#include "tests/jobs/JobsTestEnvironment.h"

#include "downloadlib/ServiceLog.h"
#include "net/Lib_SSL/COpenSSL.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qm::test {

namespace {

class JobsEnvironment : public ::testing::Environment {
public:
    JobsEnvironment()
    {
        // Before the first log line, which fixes the log's path for the process.
        if (!dataHome_.Root().empty())
            ::setenv("XDG_DATA_HOME", dataHome_.Root().c_str(), 1);
        // These tests are about the library's own downloads: no engine.
        ::setenv("QUILLMARK_ENGINE", "off", 1);
    }
    void SetUp() override
    {
        ASSERT_FALSE(dataHome_.Root().empty());
        ca_ = std::make_unique<TestCa>();
        ASSERT_TRUE(ca_->Ok()) << ca_->Error();
        ::setenv(COpenSSL::kExtraCaFileVariable, ca_->CaCertificate().c_str(), 1);
        ResetServiceLog();
    }
    void TearDown() override
    {
        ::unsetenv(COpenSSL::kExtraCaFileVariable);
        ca_.reset();
    }

    const TestCa& Ca() const { return *ca_; }

private:
    TempDir dataHome_;
    std::unique_ptr<TestCa> ca_;
};

JobsEnvironment* const g_environment =
    static_cast<JobsEnvironment*>(::testing::AddGlobalTestEnvironment(new JobsEnvironment));

} // namespace

const TestCa& SuiteCa()
{
    return g_environment->Ca();
}

} // namespace qm::test
