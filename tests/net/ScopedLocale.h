#pragma once
// Switches the process's locale for one test and back. KoreanLocale builds the Korean Windows code page's
// locale (EUC-KR) into a temporary folder with localedef, since the machine ships only C and C.UTF-8.

#include "tests/support/TempDir.h"

#include <clocale>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace qm::test {

class ScopedLocale {
public:
    explicit ScopedLocale(const char* name)
    {
        const char* old = std::setlocale(LC_ALL, nullptr);
        old_ = old ? old : "C";
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

class KoreanLocale {
public:
    static constexpr const char* kName = "ko_KR.EUC-KR";

    KoreanLocale()
    {
        std::string target = dir_.Path(kName);
        const char* argv[] = {"localedef", "-i", "ko_KR", "-f", "EUC-KR", target.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return;
        ::setenv("LOCPATH", dir_.Root().c_str(), 1);
        ok_ = true;
    }
    ~KoreanLocale() { ::unsetenv("LOCPATH"); }
    KoreanLocale(const KoreanLocale&) = delete;
    KoreanLocale& operator=(const KoreanLocale&) = delete;

    bool ok() const { return ok_; }

private:
    TempDir dir_;
    bool ok_ = false;
};

} // namespace qm::test
