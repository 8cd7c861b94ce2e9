// Appends whole entries to the plain-text logs. Every entry opens the file,
// appends the text and a line end in a single write, and closes it again, so
// entries of requests running at once never mix and nothing is held open.
#pragma once

#include <string_view>

class CLogFile {
public:
    // Creates the file when it is missing. A file that cannot be opened drops
    // the entry and nothing else happens.
    static void AppendEntry(const char* pszPath, std::string_view text);
};
