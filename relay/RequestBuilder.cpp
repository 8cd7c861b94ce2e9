/*
 * Composes the request line sent to the back end and searches or edits blocks of header lines.
 * Header work runs through one line walker and one name match: the lookups read the block in
 * place, while the removals rebuild it without the matching lines. Path and query share one
 * percent-encoder, which is stricter for the path. No state is kept between calls; what changes is
 * the caller's string.
 */
#include "RequestBuilder.h"

#include <string>

#include "Http1.h"

namespace {
// The value of a line whose name is exactly name (any letter case), without
// the white space around it.
bool NamedValue(std::string_view line, std::string_view name, std::string_view& value) {
    // value means something only when this returns true, since the split may fill it before the
    // name is compared.
    std::string_view lineName;
    return CHttp1::SplitFieldLine(line, lineName, value) && CHttp1::EqualsNoCase(lineName, name);
}

bool ConnectionValue(std::string_view line, std::string_view& value) {
    return NamedValue(line, "Connection", value);
}

// Removes every line that ends in CR LF and for which remove(line) holds,
// and the folded lines after it when bFolded; returns how many.
template <typename TRemove>
size_t RemoveLines(CByteString& strBlock, bool bFolded, TRemove&& remove) {
    // This view points into strBlock, so the block must stay untouched until the walk is over.
    const std::string_view block = strBlock.View();
    std::string strKept;
    size_t nRemoved = 0;
    size_t nStart = 0;
    bool bInRemoved = false;
    CHttp1::ForEachLine(block, [&](std::string_view line, bool bLineEnd) {
        const size_t nLength = line.size() + (bLineEnd ? 2 : 0);
        const bool bFoldedHere = bFolded && bInRemoved && bLineEnd && CHttp1::IsFoldedLine(line);
        // A folded line goes with the removed line before it without being put to remove. A last
        // line that lacks its CR LF is kept.
        bInRemoved = bFoldedHere || (bLineEnd && remove(line));
        if (bInRemoved) {
            // Copying starts at the first removal: with "A: 1\r\n" ahead of the removed line,
            // nStart is 6 and those 6 bytes are taken over at once. A block with no match is never
            // copied.
            if (nRemoved == 0) {
                strKept.assign(block.substr(0, nStart));
            }
            nRemoved += bFoldedHere ? 0 : 1;
        } else if (nRemoved != 0) {
            strKept.append(block.substr(nStart, nLength));
        }
        nStart += nLength;
    });
    if (nRemoved != 0) {
        strBlock = CByteString(strKept);
    }
    return nRemoved;
}

bool NeedsEncoding(unsigned char ch) {
    // "%" is not in the set, so an escape already present, such as %20, is not encoded twice.
    return ch <= 0x20 || ch >= 0x7F;
}

void AppendEncoded(CByteString& strOut, std::string_view text, bool bPath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // char may be signed; unsigned, 0xE9 gives the indexes 14 and 9 and so "%E9", not a
        // negative index.
        const auto byte = static_cast<unsigned char>(ch);
        if (NeedsEncoding(byte) || (bPath && (ch == '?' || ch == '#'))) {
            const char encoded[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
            strOut.Append(encoded, sizeof(encoded));
        } else {
            strOut.AppendChar(ch);
        }
    }
}
}  // namespace

void CRequestBuilder::AppendTarget(CByteString& strOut, std::string_view target) {
    AppendEncoded(strOut, target, false);
}

void CRequestBuilder::AppendPath(CByteString& strOut, std::string_view path) {
    AppendEncoded(strOut, path, true);
}

CByteString CRequestBuilder::BuildRequestLine(std::string_view method, std::string_view path,
                                              std::string_view query, bool bHttp10) {
    CByteString strLine;
    // The fixed parts take 13 of the 16 extra bytes. Each escaped byte needs two more than counted
    // here.
    strLine.Reserve(method.size() + path.size() + query.size() + 16);
    strLine.Append(method);
    strLine.AppendChar(' ');
    AppendPath(strLine, path);
    // Written even when the query is empty. A "?" within the path has become %3F, so this one
    // starts the query.
    strLine.AppendChar('?');
    AppendTarget(strLine, query);
    strLine.Append(bHttp10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    return strLine;
}

bool CRequestBuilder::IsKeepAliveLine(std::string_view line) {
    std::string_view value;
    return ConnectionValue(line, value) && CHttp1::EqualsNoCase(value, "keep-alive");
}

size_t CRequestBuilder::RemoveKeepAliveLines(CByteString& strBlock) {
    return RemoveLines(strBlock, false,
                       [](std::string_view line) { return IsKeepAliveLine(line); });
}

size_t CRequestBuilder::RemoveHeader(CByteString& strBlock, std::string_view name) {
    return RemoveLines(strBlock, true, [name](std::string_view line) {
        std::string_view value;
        return NamedValue(line, name, value);
    });
}

bool CRequestBuilder::HasCloseOption(std::string_view block) {
    bool bClose = false;
    CHttp1::ForEachLine(block, [&](std::string_view line, bool /*bLineEnd*/) {
        std::string_view value;
        bClose = bClose || (ConnectionValue(line, value) && CHttp1::HasListElement(value, "close"));
    });
    return bClose;
}

bool CRequestBuilder::HasChunkedTransferEncoding(std::string_view block) {
    // Codings apply in order, so only the last one says how the body is framed.
    bool bChunked = false;
    CHttp1::ForEachLine(block, [&](std::string_view line, bool /*bLineEnd*/) {
        std::string_view value;
        if (NamedValue(line, "Transfer-Encoding", value)) {
            CHttp1::ForEachListElement(value, [&](std::string_view coding) {
                if (!coding.empty()) {
                    // Each coding overwrites the last, across repeated headers too: "gzip,
                    // chunked" gives true, "chunked, gzip" false.
                    bChunked = CHttp1::EqualsNoCase(coding, "chunked");
                }
            });
        }
    });
    return bChunked;
}

std::string_view CRequestBuilder::HeaderValue(std::string_view block, std::string_view name) {
    std::string_view found;
    bool bFound = false;
    CHttp1::ForEachLine(block, [&](std::string_view line, bool /*bLineEnd*/) {
        std::string_view value;
        // A separate flag lets a first header with an empty value win over a later one that has
        // text.
        if (!bFound && NamedValue(line, name, value)) {
            found = value;
            bFound = true;
        }
    });
    // The result points into block, so it is valid only while the caller keeps those bytes.
    return found;
}
