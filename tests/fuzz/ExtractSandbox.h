#pragma once
// A target folder inside a private sandbox for the archive fuzzers. After each input, Check aborts when
// anything appeared beside the target or a link appeared anywhere, then empties the target.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qm::fuzz {

class ExtractSandbox {
public:
    ExtractSandbox()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qm-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data()))
            std::abort();
        root_ = name.data();
        target_ = root_ + "/target/";
        std::filesystem::create_directory(target_);
    }

    const std::string& Target() const { return target_; }

    void CheckAndEmpty()
    {
        namespace fs = std::filesystem;
        for (const fs::directory_entry& entry : fs::directory_iterator(root_))
            if (entry.path().filename() != "target")
                std::abort();
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(target_))
            if (entry.is_symlink() || !(entry.is_regular_file() || entry.is_directory()))
                std::abort();
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::directory_iterator(target_)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            fs::remove_all(entry.path(), ignored);
        }
    }

private:
    std::string root_;
    std::string target_;
};

} // namespace qm::fuzz
