// The pieces of the request forwarded to the back end. Method, path and query
// come from the client, so none of them may change what the request line
// says or add header lines to it.
#pragma once

#include <string_view>

#include "ByteString.h"

class CRequestBuilder {
public:
    // Appends the bytes of a request-target, percent-encoding every byte that
    // cannot stand in one (control bytes, space, DEL, bytes of 0x80 and above).
    // A valid target passes unchanged.
    static void AppendTarget(CByteString& strOut, std::string_view target);
    // The same for a path, which also loses its "?" and "#" to escapes: a host
    // that hands over a decoded path must not move where the query starts.
    static void AppendPath(CByteString& strOut, std::string_view path);

    // The request line: method, space, path, "?", query, " HTTP/1.1" (or
    // " HTTP/1.0" for a client that spoke HTTP/1.0), CR LF.
    static CByteString BuildRequestLine(std::string_view method, std::string_view path,
                                        std::string_view query, bool bHttp10 = false);

    // A header line (without its CR LF) named Connection whose whole value is
    // the token keep-alive, both in any letter case, the value with optional
    // white space around it. Lists and other header names are not.
    static bool IsKeepAliveLine(std::string_view line);

    // Removes every keep-alive line that ends in CR LF, with its CR LF;
    // returns how many.
    static size_t RemoveKeepAliveLines(CByteString& strBlock);

    // Removes every header line named pszName (any letter case) with the
    // folded lines that continue it; returns how many headers went.
    static size_t RemoveHeader(CByteString& strBlock, std::string_view name);

    // Whether a Connection header of the block lists the option "close".
    static bool HasCloseOption(std::string_view block);

    // Whether the block's Transfer-Encoding ends in the coding "chunked".
    static bool HasChunkedTransferEncoding(std::string_view block);

    // The value of the block's first header named name, without the white
    // space around it; empty when there is none.
    static std::string_view HeaderValue(std::string_view block, std::string_view name);
};
