// Every test of this binary runs with an application-data folder of its own (made before any test, so
// before the first log line fixes the service log's path) that is removed at the end.

#include "downloadlib/ServiceLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

class DataHomeEnvironment : public ::testing::Environment {
public:
    DataHomeEnvironment()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/qm-data-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data())) {
            folder_ = name.data();
            ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        }
    }
    void SetUp() override
    {
        ASSERT_FALSE(folder_.empty());
        GetServiceLogPath(); // fixed from here on
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const g_dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHomeEnvironment);

} // namespace
