/*
 * Picks Korean or English for the program's texts and looks them up through gettext.
 * LanguageOfEnvironment just reports a choice; UseLanguage puts one into force by binding the
 * catalogue and then setting g_language, which Tr checks on each call.
 */
#include "launcher/Translation.h"

#include "platform/FileSystem.h"

#include <libintl.h>
#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm::i18n {

namespace {

constexpr const char* kDomain = "quillmark";

std::atomic<Language> g_language{Language::kKorean};

// The path follows gettext's own layout, folder/en/LC_MESSAGES/domain.mo, so a folder accepted
// here is one that bindtextdomain can use.
bool HasCatalogue(const std::string& localeDir)
{
    struct stat st {};
    return ::stat((localeDir + "/en/LC_MESSAGES/" + kDomain + ".mo").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CatalogueFolder()
{
    std::string exe = qm::platform::ExecutablePath();
    std::string::size_type slash = exe.rfind('/');
    if (slash != std::string::npos) {
        std::string beside = exe.substr(0, slash) + "/../share/locale";
        if (HasCatalogue(beside))
            return beside;
    }
#ifdef QM_BUILD_LOCALEDIR
    if (HasCatalogue(QM_BUILD_LOCALEDIR))
        return QM_BUILD_LOCALEDIR;
#endif
    return std::string();
}

} // namespace

Language LanguageOfEnvironment()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable with a value decides alone: LC_ALL=C with LANG=en_US.UTF-8 gives
        // Korean.
        if (value && *value)
            return std::strncmp(value, "en", 2) == 0 ? Language::kEnglish : Language::kKorean;
    }
    return Language::kKorean;
}

bool UseLanguage(Language language)
{
    if (language == Language::kKorean) {
        g_language = Language::kKorean;
        return true;
    }
    std::string folder = CatalogueFolder();
    // Returning here leaves g_language as it was, so Tr never looks into a catalogue that was not
    // bound.
    if (folder.empty() || !bindtextdomain(kDomain, folder.c_str()) || !bind_textdomain_codeset(kDomain, "UTF-8"))
        return false;
    // gettext translates nothing in the C locale, and an English locale the system has not generated
    // leaves the program in it; C.UTF-8 with LANGUAGE naming the catalogue works on every system.
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    if (!current || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    ::setenv("LANGUAGE", "en", 1);
    g_language = Language::kEnglish;
    return true;
}

Language CurrentLanguage()
{
    return g_language;
}

const char* Tr(const char* msgid)
{
    // An empty msgid must not reach gettext, which answers it with the catalogue's header entry.
    if (g_language == Language::kKorean || !msgid || !*msgid)
        return msgid;
    return dgettext(kDomain, msgid);
}

} // namespace qm::i18n
