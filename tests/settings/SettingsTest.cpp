// The shared settings: what each environment value is read as, and the places below the data folder.

#include "settings/Settings.h"
#include "settings/Places.h"
#include "settings/ServiceLogPlace.h"
#include "tests/support/EnvironmentScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using qm::test::EnvironmentScope;
using qm::test::TempDir;
namespace settings = qm::settings;

TEST(Settings, NumbersFromTheEnvironmentFallBackOnAnythingButAPlainNumberInRange)
{
    // One value is given to three variables, and the columns differ where their accepted ranges
    // do.
    struct Case {
        std::optional<std::string> value;
        uint16_t port;
        uint32_t deadlineMs;
        int64_t idleSeconds;
    };
    // 65536 is too large for a port but fine for the other two. 3600001 is refused as a deadline
    // yet accepted as idle seconds. The twenty-digit value makes port and deadline fall back,
    // while the idle time is capped at INT32_MAX instead of returning to 60.
    const Case cases[] = {
        {std::nullopt, 57006, 30000, 60},
        {"", 57006, 30000, 60},
        {"8080", 8080, 8080, 8080},
        {"0", 57006, 30000, 60},
        {"-5", 57006, 30000, 60},
        {"12x", 57006, 30000, 60},
        {"65536", 57006, 65536, 65536},
        {"3600001", 57006, 30000, 3600001},
        {"99999999999999999999", 57006, 30000, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvironmentScope port(settings::kEnginePortVariable, c.value);
        EnvironmentScope deadline(settings::kHttpHeaderDeadlineVariable, c.value);
        EnvironmentScope idle(settings::kEngineIdleSecondsVariable, c.value);
        EXPECT_EQ(settings::EnginePort(), c.port);
        EXPECT_EQ(settings::HttpHeaderDeadlineMs(), c.deadlineMs);
        EXPECT_EQ(settings::EngineIdleSeconds(), c.idleSeconds);
    }
}

TEST(Settings, ReportAgentEndpointKeepsTheBuiltInPortWhenNoneIsUsable)
{
    struct Case {
        std::optional<std::string> value;
        std::string host;
        uint16_t port;
        bool off;
    };
    // A port of 0 or above 65535 is dropped but the host before the colon is kept. With nothing
    // before the colon, the whole text ":9000" stays the host. "off" is still returned as a host
    // name, so callers learn that reporting is disabled from ReportsOff(), not from the endpoint.
    const Case cases[] = {
        {std::nullopt, "agent.quillmark.example", 54547, false},
        {"127.0.0.1:9000", "127.0.0.1", 9000, false},
        {"collector.example", "collector.example", 54547, false},
        {"collector.example:0", "collector.example", 54547, false},
        {"collector.example:70000", "collector.example", 54547, false},
        {":9000", ":9000", 54547, false},
        {"off", "off", 54547, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvironmentScope agent("QUILLMARK_REPORT_AGENT", c.value);
        settings::Endpoint endpoint = settings::ReportAgent();
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(settings::ReportsOff(), c.off);
    }
}

TEST(Places, EveryPlaceIsBelowTheDataFolderWithOneSeparator)
{
    TempDir data;
    // The same folder with and without a trailing slash must give identical paths, so the
    // separator is added only when it is absent.
    for (const std::string& given : {data.Root(), data.Root() + "/"}) {
        EnvironmentScope xdg("XDG_DATA_HOME", given);
        // The folder functions return a trailing slash, so a file name can be appended directly;
        // the log path is a file and has none.
        EXPECT_EQ(qm::places::AppDataFolder(), data.Root() + "/");
        EXPECT_EQ(qm::places::DownloaderFolder(), data.Root() + "/Torva/tvDownloader/");
        EXPECT_EQ(qm::servicelog::Path(), data.Root() + "/Torva/tvDownloader/config/service.log");
    }
}
