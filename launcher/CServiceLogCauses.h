#pragma once
// The library's failure lines, read back from its service log: the terminal host names the cause of a
// failure in English from them. Only lines of the library's current start count (after its last launch
// line), and each is handed out once.

#include <string>
#include <vector>

class CServiceLogCauses {
public:
    explicit CServiceLogCauses(std::string path) : path_(std::move(path)) {}

    // The failure lines written since the last call, oldest first, each without its time and marker:
    // "file list http://...: HTTP status 404".
    std::vector<std::string> TakeNew();

    // One cause from a batch: the last one, with a TLS failure that came before it named in its place
    // (a refused handshake reaches the exchange only as a closed connection).
    static std::string Combine(const std::vector<std::string>& causes);

private:
    std::string path_;
    size_t taken_ = 0;
};
