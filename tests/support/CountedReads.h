#pragma once
// Counts, per path, the files the library's digest readers read while it lives: a check that needed no
// read leaves its path at 0.

#include "engine-client/FileDigestReader.h"

#include <map>
#include <mutex>
#include <string>

namespace qm::test {

class CountedReads {
public:
    CountedReads()
    {
        engine::FileDigestReader::SetReadGateForTesting([this](const std::string& path) {
            std::lock_guard<std::mutex> hold(lock_);
            ++reads_[path];
        });
    }
    ~CountedReads() { engine::FileDigestReader::SetReadGateForTesting(nullptr); }
    CountedReads(const CountedReads&) = delete;
    CountedReads& operator=(const CountedReads&) = delete;

    int Of(const std::string& path) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = reads_.find(path);
        return it == reads_.end() ? 0 : it->second;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, int> reads_;
};

} // namespace qm::test
