// Keeps credentials out of the relay log: the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie headers are replaced by a mask,
// and so are the folded continuation lines of such a header.
#pragma once

#include "ByteString.h"

class CCredentialMask {
public:
    static bool IsCredentialHeader(const CByteString& strName);

    // One header line, with its value masked when it carries a credential.
    static CByteString MaskLine(const CByteString& strLine);

    // A block of CR LF terminated header lines, each masked as by MaskNext.
    static CByteString MaskBlock(const CByteString& strBlock);

    // The next line of a header block, masked as MaskLine does; a line that
    // starts with a space or tab continues the line before it and is masked
    // whole when that one carried a credential.
    CByteString MaskNext(const CByteString& strLine);

private:
    bool m_bInCredential = false;
};
