// The hostile requests of tests/data/hostile-requests.txt, which the
// end-to-end tests and the fuzz corpus read too; its head says how a row is
// written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class CHostileRequests {
public:
    struct SRow {
        std::string strName;
        std::string strRequest;
        unsigned nStatus = 0;
        bool bAtLimits = false;  // refused only at the file's limits
    };

    // False, with what is wrong in strError, when the file cannot be read or
    // a line is neither a row, a limits line, a comment nor empty.
    bool Read(const std::string& strPath, std::string& strError);

    const std::vector<SRow>& Rows() const { return m_rows; }
    // One of the limits (max-request-line, max-header, max-body); 0 when the
    // file does not name it.
    uint64_t Limit(const std::string& strName) const;

private:
    bool ReadLimits(std::string_view line, std::string& strError);
    static bool DecodeByte(std::string_view text, size_t& nPos, char& ch);
    static bool Decode(std::string_view text, std::string& strBytes);

    std::vector<SRow> m_rows;
    std::map<std::string, uint64_t> m_limits;
};

}  // namespace host
