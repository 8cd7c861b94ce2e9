#include "TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Reclaimer.h"

namespace host {

namespace {

// Moves the parts on past n bytes done; false when none are left.
bool Advance(std::vector<iovec>& parts, size_t& nFirst, size_t n) {
    while (nFirst < parts.size() && n >= parts[nFirst].iov_len) {
        n -= parts[nFirst].iov_len;
        ++nFirst;
    }
    if (nFirst == parts.size()) {
        return false;
    }
    parts[nFirst].iov_base = static_cast<char*>(parts[nFirst].iov_base) + n;
    parts[nFirst].iov_len -= n;
    return true;
}

// Moves every byte of the parts with pwritev or preadv, which may do
// fewer at a time; false when it fails or, reading, the file ends first.
template <typename FnTransfer>
bool TransferAll(FnTransfer fnTransfer, int nFd, uint64_t nOffset, const iovec* pParts,
                 int nParts) {
    if (nParts == 0) {
        return true;
    }
    std::vector<iovec> parts(pParts, pParts + nParts);
    size_t nFirst = 0;
    for (;;) {
        const ssize_t n =
            fnTransfer(nFd, parts.data() + nFirst, static_cast<int>(parts.size() - nFirst),
                       static_cast<off_t>(nOffset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nOffset += static_cast<uint64_t>(n);
        if (!Advance(parts, nFirst, static_cast<size_t>(n))) {
            return true;
        }
    }
}

}  // namespace

CTempFile::~CTempFile() {
    Close();
}

void CTempFile::Close() {
    if (m_nFd >= 0) {
        CReclaimer::Process().Close(m_nFd);
        m_nFd = -1;
    }
}

bool CTempFile::Open(const std::string& strFolder) {
    if (m_nFd >= 0) {
        return true;
    }
    m_nFd = ::open(strFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_nFd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        m_nError = m_nFd >= 0 ? 0 : errno;
        return m_nFd >= 0;
    }
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string strTemplate = strFolder + "/isapi-host.XXXXXX";
    m_nFd = ::mkostemp(strTemplate.data(), O_CLOEXEC);
    m_nError = m_nFd >= 0 ? 0 : errno;
    if (m_nFd >= 0) {
        ::unlink(strTemplate.c_str());
    }
    return m_nFd >= 0;
}

bool CTempFile::WriteAt(uint64_t nOffset, const iovec* pParts, int nParts) {
    errno = 0;
    const bool bDone = TransferAll(::pwritev, m_nFd, nOffset, pParts, nParts);
    m_nError = bDone ? 0 : (errno != 0 ? errno : EIO);
    return bDone;
}

bool CTempFile::ReadAt(uint64_t nOffset, const iovec* pParts, int nParts) {
    errno = 0;
    const bool bDone = TransferAll(::preadv, m_nFd, nOffset, pParts, nParts);
    m_nError = bDone ? 0 : errno;
    return bDone;
}

void CTempFile::Discard(uint64_t nOffset, uint64_t nLength) {
    CReclaimer::Process().Discard(m_nFd, nOffset, nLength);
}

}  // namespace host
