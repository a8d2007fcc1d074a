#pragma once
// A fresh folder for one test, removed with everything in it when the holder goes.
//
//     TempDir dir;
//     std::string file = dir.Path("a/b.txt");

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qm::test {

class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/qm-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()))
            path_ = name.data();
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& Root() const { return path_; }
    // A path inside the folder (nothing is created).
    std::string Path(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

} // namespace qm::test
