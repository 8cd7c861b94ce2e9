/*
 * Replaces credential values in header lines by a fixed mask. MaskNext does the work and carries
 * one flag from line to line, telling whether the last unfolded line held a credential. Lines must
 * therefore come in their order, and each header block needs an object of its own.
 */
#include "CredentialMask.h"

#include "Constants.h"
#include "HeaderLine.h"
#include "Http1.h"

namespace {
bool LineNeedsMask(const CByteString& strLine, size_t& nValueStart) {
    CByteString strName;
    CByteString strValue;
    if (!SplitHeaderLine(strLine, strName, strValue) ||
        !CCredentialMask::IsCredentialHeader(strName)) {
        return false;
    }
    // SplitHeaderLine trims only the front of the value, so the value is the line's tail: "Cookie:
    // a=b" gives 11 - 3 = 8, and "Cookie: " stays readable.
    nValueStart = strLine.GetLength() - strValue.GetLength();
    return true;
}
}  // namespace

bool CCredentialMask::IsCredentialHeader(const CByteString& strName) {
    return strName.CompareNoCase("Authorization") == 0 ||
           strName.CompareNoCase("Proxy-Authorization") == 0 ||
           strName.CompareNoCase("Cookie") == 0 || strName.CompareNoCase("Set-Cookie") == 0;
}

CByteString CCredentialMask::MaskLine(const CByteString& strLine) {
    // A new object knows no earlier line, so a folded line given alone comes back unchanged.
    return CCredentialMask().MaskNext(strLine);
}

CByteString CCredentialMask::MaskNext(const CByteString& strLine) {
    if (CHttp1::IsFoldedLine(strLine.View())) {
        if (!m_bInCredential) {
            return strLine;
        }
        // Its white space stays, to show where the fold was.
        const size_t nText = strLine.View().find_first_not_of(" \t");
        CByteString strMasked = strLine.Left(nText);
        if (nText != std::string_view::npos) {
            strMasked.Append(kCredentialMask);
        }
        return strMasked;
    }
    size_t nValueStart = 0;
    // Set anew by each unfolded line, so the next ordinary header ends the masking.
    m_bInCredential = LineNeedsMask(strLine, nValueStart);
    if (!m_bInCredential) {
        return strLine;
    }
    CByteString strMasked = strLine.Left(nValueStart);
    strMasked.Append(kCredentialMask);
    return strMasked;
}

CByteString CCredentialMask::MaskBlock(const CByteString& strBlock) {
    CCredentialMask mask;
    CByteString strResult;
    strResult.Reserve(strBlock.GetLength());
    CHttp1::ForEachLine(strBlock.View(), [&](std::string_view line, bool bLineEnd) {
        strResult.Append(mask.MaskNext(CByteString(line)));
        if (bLineEnd) {
            strResult.Append("\r\n");
        }
    });
    return strResult;
}
