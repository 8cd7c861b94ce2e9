#include "Http1.h"

int CHttp1::ParseStatusCode(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") {
        return 0;
    }
    const size_t nSpace = line.find(' ');
    if (nSpace == std::string_view::npos || line.size() < nSpace + 4) {
        return 0;
    }
    int nStatus = 0;
    for (size_t i = nSpace + 1; i < nSpace + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
        nStatus = nStatus * 10 + (line[i] - '0');
    }
    if (line.size() > nSpace + 4 && line[nSpace + 4] != ' ') {
        return 0;
    }
    return nStatus;
}
