// Reading header lines: name and value, a Content-Length.
#pragma once

#include <cstdint>
#include <string_view>

#include "ByteString.h"

// False when the line holds no colon. Otherwise the name is the text before
// the first colon without trailing white space, and the value the text after
// it without leading white space; the other ends are kept as they are.
bool SplitHeaderLine(const CByteString& strLine, CByteString& strName, CByteString& strValue);

// A Content-Length value that is a plain decimal number within 32 bits (white
// space after it allowed). False for anything else: an empty value, a sign,
// a list, other characters, or too large a number.
bool ParseContentLength(const CByteString& strValue, uint32_t& dwLength);

// A Content-Length value that is one such number or a list of the same one
// ("5, 5"), which means that number. False for anything else.
bool ParseContentLengthList(const CByteString& strValue, uint32_t& dwLength);

// Gives a Location value whose scheme is http and whose authority is host
// (letter case aside) the scheme https; true when it did.
bool PromoteToHttps(CByteString& strValue, std::string_view host);
