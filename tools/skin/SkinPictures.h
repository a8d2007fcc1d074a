#pragma once
// The launcher window's pictures, drawn with cairo alone: text through FreeType faces opened from the given
// font files, so the result does not depend on the build machine's font configuration.

#include <string>

// Every picture of the window into folder, named after its resource number (133.png, 145.png, ...,
// icon-48.png), their labels in Korean; with localeDir (holding en/LC_MESSAGES/quillmark.mo) also the
// labelled ones with English labels into folder/en. The process's exit status: 0 when every picture was
// written and every label had its English text.
int DrawPictures(const std::string& folder, const char* labelFont, const char* titleFont, const char* localeDir);
