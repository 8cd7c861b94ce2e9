// Splitting a header line into its name and value.
#pragma once

#include "ByteString.h"

// False when the line holds no colon. Otherwise the name is the text before
// the first colon without trailing white space, and the value the text after
// it without leading white space; the other ends are kept as they are.
bool SplitHeaderLine(const CByteString& strLine, CByteString& strName, CByteString& strValue);

// The three-digit status of a status line ("HTTP/1.1 204 No Content"), or 0
// when the line is not one.
int ParseStatusCode(const CByteString& strLine);
