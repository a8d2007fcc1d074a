/*
 * Feeds a service log to the cause reader piece by piece and checks what it hands back, then
 * checks how a list of causes becomes one text. The reader keeps its place between TakeNew calls,
 * so the order of appends and calls in the first test matters. Combine is static and gets its
 * lists directly, without a log.
 */
#include "launcher/CServiceLogCauses.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Causes = std::vector<std::string>;

void Append(const std::string& path, const std::string& lines)
{
    std::ofstream(path, std::ios::app | std::ios::binary) << lines;
}

TEST(ServiceLogCauses, OnlyThisStartsLinesAndEachOnce)
{
    qm::test::TempDir dir;
    const std::string log = dir.Path("service.log");
    CServiceLogCauses causes(log);
    EXPECT_TRUE(causes.TakeNew().empty()) << "no log yet";

    Append(log, "[Thu Dec 17 09:06:41 2026] [TessloadLib] Launch(3.5.0.1)\r\n"
                "[Thu Dec 17 09:06:42 2026] [TessloadLib] Cause: file list http://a/l.txt: HTTP status 404\r\n"
                "[Thu Dec 17 09:06:43 2026] [TessloadLib] Launch(3.5.0.1)\r\n"
                "[Thu Dec 17 09:06:44 2026] [TessloadLib] CLCS CT(file:0)\r\n"
                "[Thu Dec 17 09:06:44 2026] [TessloadLib] Cause: size check http://a/x.bin: connection refused\r\n");
    // The 404 cause stands before the second Launch line, so it belongs to an earlier start and is
    // dropped.
    EXPECT_EQ(causes.TakeNew(), (Causes{"size check http://a/x.bin: connection refused"}));
    EXPECT_TRUE(causes.TakeNew().empty()) << "handed out once";
    Append(log, "[Thu Dec 17 09:06:45 2026] [TessloadLib] Cause: folder /x/: cannot be created\r\n");
    EXPECT_EQ(causes.TakeNew(), (Causes{"folder /x/: cannot be created"}));

    // The log started again (emptied at the library's start): its lines are new ones.
    std::ofstream(log, std::ios::trunc | std::ios::binary)
        << "[Thu Dec 17 09:07:00 2026] [TessloadLib] Cause: download http://a/y.bin: HTTP status 500\r\n";
    // The log is now one line, shorter than what was already read, and its cause counts although
    // no Launch line precedes it.
    EXPECT_EQ(causes.TakeNew(), (Causes{"download http://a/y.bin: HTTP status 500"}));
}

TEST(ServiceLogCauses, ATlsFailureBeforeTheLastCauseNamesIt)
{
    EXPECT_EQ(CServiceLogCauses::Combine({}), "");
    EXPECT_EQ(CServiceLogCauses::Combine({"a: one", "file list https://h/l.txt: two"}),
              "file list https://h/l.txt: two");
    EXPECT_EQ(CServiceLogCauses::Combine({"TLS handshake with h: certificate verification failed: expired",
                                          "file list https://h/l.txt: the connection closed before an answer"}),
              "file list https://h/l.txt: TLS handshake with h: certificate verification failed: expired");
}

} // namespace
