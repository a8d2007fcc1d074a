#pragma once
// A real nginx on 127.0.0.1 for end-to-end tests. Each object has its own prefix folder (config, logs,
// temp files and the document root), picks free ports, starts /usr/sbin/nginx in the foreground without
// a shell, waits until it accepts connections, and stops it with QUIT (then TERM, then KILL) and reaps
// it in Stop() or the destructor.
//
//     NginxServer nginx;
//     nginx.WriteFile("files/a.bin", data);
//     NginxServer::Options options;
//     options.certificateFile = ca.ServerCertificate();
//     options.keyFile = ca.ServerKey();
//     options.serverConfig = "location = /redir { return 302 /files/a.bin; }";
//     ASSERT_TRUE(nginx.Start(options)) << nginx.ErrorLog();
//
// nginx started as root serves as "nobody": WriteFile keeps the root world-readable.

#include "tests/support/TempDir.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm::test {

class NginxServer {
public:
    struct Options {
        // Absolute PEM paths; without them there is no TLS listener.
        std::string certificateFile;
        std::string keyFile;
        // Directives placed inside the server block (locations, limit_rate, ...).
        std::string serverConfig;
        // Directives placed in the http block before the server (log_format, ...).
        std::string httpConfig;
    };

    NginxServer(); // makes the prefix folder; Root() is empty if that failed
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx; false when it would not come up (ErrorLog() tells why). Only one start per object.
    bool Start(const Options& options);
    void Stop();

    uint16_t Port() const { return port_; }
    uint16_t TlsPort() const { return tlsPort_; } // 0 without TLS
    // "http://127.0.0.1:<port>" + path, and the https form.
    std::string Url(std::string_view path) const;
    std::string TlsUrl(std::string_view path) const;

    // The absolute document root; the test fills it before or after Start.
    const std::string& Root() const { return root_; }
    // Writes a file below the root (relative path without ".."), making its folders; world-readable.
    bool WriteFile(std::string_view relativePath, std::string_view bytes);

    // nginx's error log and its standard error, for failure messages.
    std::string ErrorLog() const;

private:
    bool StartOnce(const Options& options, bool& portClash);
    bool WaitUntilAccepting();

    TempDir prefix_;
    std::string root_;
    pid_t pid_ = -1;
    bool started_ = false;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
};

} // namespace qm::test
