// The HTTP client stack against a real nginx on 127.0.0.1, over HTTP and HTTPS: the same GETs, the
// bytes compared with the files nginx serves.

#include "HttpTestSupport.h"
#include "tests/support/TestBytes.h"

#include "tests/support/NginxServer.h"

#include <random>
#include <string>

namespace qm::test {
namespace {

// Writes two known files under an nginx server, then fetches them through the HTTP client layer
// and compares bytes, status and headers. The fixture's SetUp starts the network runtime first,
// then the server with a certificate from the suite's CA, which the runtime trusts. The tests take
// the same path with and without TLS, as Url() only picks the scheme, so a difference between the
// two runs points at the TLS layer.
class HttpNginxE2ETest : public NetRuntimeTest {
protected:
    void SetUp() override
    {
        NetRuntimeTest::SetUp();
        m_small = "hello from nginx\n";
        m_large = RandomBytes(3 * 1024 * 1024 + 123, 7);
        ASSERT_TRUE(m_nginx.WriteFile("files/small.txt", m_small));
        // The space in the name is deliberate input: the tests ask for the same path with the
        // space in it.
        ASSERT_TRUE(m_nginx.WriteFile("files/Large File.bin", m_large));
        NginxServer::Options options;
        options.certificateFile = Ca().ServerCertificate();
        options.keyFile = Ca().ServerKey();
        ASSERT_TRUE(m_nginx.Start(options)) << m_nginx.ErrorLog();
    }

    std::string Url(bool tls, const std::string& path) const { return tls ? m_nginx.TlsUrl(path) : m_nginx.Url(path); }

    NginxServer m_nginx;
    std::string m_small;
    std::string m_large;
};

TEST_F(HttpNginxE2ETest, SameGetsOverHttpAndHttpsGiveTheSameBytes)
{
    for (bool tls : {false, true}) {
        for (const auto& [path, expected] : {std::pair<std::string, std::string*>{"/files/small.txt", &m_small},
                                             std::pair<std::string, std::string*>{"/files/Large File.bin", &m_large}}) {
            RecordingListener listener;
            Fetch(listener, Url(tls, path));
            std::string what = Url(tls, path);
            // Fetch also returns when the connection closes early, so completion has to be checked
            // here.
            ASSERT_TRUE(listener.Completed()) << what;
            EXPECT_EQ(listener.Count("complete"), 1) << what;
            EXPECT_TRUE(listener.body == *expected) << what << ": " << listener.body.size() << " bytes";
            int32_t status = 0;
            int64_t length = 0;
            listener.layer->GetStatusCode(&status);
            listener.layer->GetContentLength(&length);
            EXPECT_EQ(status, 200) << what;
            EXPECT_EQ(length, int64_t(expected->size())) << what;
        }
    }
}

TEST_F(HttpNginxE2ETest, RangesAndMissingFiles)
{
    for (bool tls : {false, true}) {
        RecordingListener ranged;
        kmIHttpClientExLayer* layer = NewHttpLayer(ranged);
        // The range is open-ended: of 3145851 bytes, the reply must carry the last 2145851, with a
        // Content-Range of "bytes 1000000-3145850/3145851".
        ASSERT_EQ(layer->SetHeader("Range", "bytes=1000000-"), NW_OK);
        ASSERT_EQ(layer->Open(Url(tls, "/files/Large File.bin").c_str()), NW_OK);
        // Waiting for a close as well lets a dropped connection fail in the checks below without
        // using up the pump's time limit.
        ASSERT_TRUE(PumpUntil([&] { return ranged.Completed() || ranged.Closed(); }));
        int32_t status = 0;
        layer->GetStatusCode(&status);
        EXPECT_EQ(status, 206);
        EXPECT_TRUE(ranged.body == m_large.substr(1000000)) << ranged.body.size() << " bytes";
        kmCString range;
        ASSERT_EQ(layer->GetHeader("Content-Range:", &range), NW_OK);
        EXPECT_EQ(std::string(range.c_str()),
                  "bytes 1000000-" + std::to_string(m_large.size() - 1) + "/" + std::to_string(m_large.size()));

        RecordingListener missing;
        Fetch(missing, Url(tls, "/files/none.bin"));
        missing.layer->GetStatusCode(&status);
        EXPECT_EQ(status, 404);
        EXPECT_EQ(missing.Count("header"), 1);
    }
}

} // namespace
} // namespace qm::test
