// An unlinked temporary file for bytes that do not fit in memory: it has no
// name, so it vanishes with its descriptor, even when the host is killed.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace host {

class CTempFile {
public:
    CTempFile() = default;
    ~CTempFile();
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;

    // Creates the file in the folder; false when it cannot.
    bool Open(const std::string& strFolder);
    // Hands the descriptor to the reclaimer's thread: the close frees what the
    // file holds, which takes long for a large one.
    void Close();
    bool IsOpen() const { return m_nFd >= 0; }

    // All bytes of the parts at the offset, or false.
    bool WriteAt(uint64_t nOffset, const iovec* pParts, int nParts);
    // Exactly the bytes the parts ask for, from the offset, or false.
    bool ReadAt(uint64_t nOffset, const iovec* pParts, int nParts);
    // Gives the disk space of bytes already read back to the file system,
    // soon and off the caller's thread (see CReclaimer).
    void Discard(uint64_t nOffset, uint64_t nLength);

    // errno of the last Open, WriteAt or ReadAt that failed (0: the file ended).
    int Error() const { return m_nError; }

private:
    int m_nFd = -1;
    int m_nError = 0;
};

}  // namespace host
