#pragma once

// The hosts' system texts in the user's language. The Korean texts are the source (the msgids); the
// English catalogue (quillmark.mo, compiled from po/en.po) translates them. Every other locale, C and
// POSIX included, shows the Korean source.

namespace qm::i18n {

enum class Language { kKorean, kEnglish };

// The language of the messages locale the environment names: LC_ALL, else LC_MESSAGES, else LANG (the
// first one set and not empty); English when it starts with "en".
Language LanguageOfEnvironment();

// Makes language the process's language and, for English, loads the catalogue: beside the program
// (<bin>/../share/locale) or else in the build tree. Call after setlocale(LC_ALL, ""), on the main thread
// before other threads start (it sets LANGUAGE, which children inherit). False when the English
// catalogue is not found: the texts stay Korean.
bool UseLanguage(Language language);

Language CurrentLanguage();

// msgid in the current language. A text with printf directives keeps them in every language.
__attribute__((format_arg(1))) const char* Tr(const char* msgid);

} // namespace qm::i18n
