// Keeps credentials out of the relay log: the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie headers are replaced by a mask.
#pragma once

#include "ByteString.h"

class CCredentialMask {
public:
    static bool IsCredentialHeader(const CByteString& strName);

    // One header line, with its value masked when it carries a credential.
    static CByteString MaskLine(const CByteString& strLine);

    // A block of CR LF terminated header lines, each masked as above.
    static CByteString MaskBlock(const CByteString& strBlock);
};
