// The requests one run of the Windows test host drives, read from a file the
// test driver writes. Every value is hex text so any byte can travel.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <windows.h>

struct SRequestPlan {
    std::string strName;
    // The request variables the host knows; any other name is ERROR_INVALID_INDEX.
    std::map<std::string, std::string> variables;
    // Variables whose read fails with the given last error.
    std::map<std::string, DWORD> failures;
    std::string strBody;
    // cbTotalBytes when it is not the body's length: 0xFFFFFFFF for a chunked
    // upload, whose length the Windows web server does not know.
    bool bTotalGiven = false;
    DWORD dwTotalBytes = 0;
    // Body bytes handed over in the control block; the rest comes by ReadClient.
    DWORD dwAvailable = 0;
    // Most bytes one ReadClient call gives, whatever the module asks for.
    DWORD dwReadPiece = 0xFFFFFFFF;
    // The WriteClient call (counted from 1) that fails; 0 for none.
    unsigned nFailingWrite = 0;
};

class CScenario {
public:
    // False with a reason when the file cannot be read or parsed.
    bool Load(const char* pszPath, std::string& strError);

    std::vector<SRequestPlan> m_requests;

    static std::string FromHex(const std::string& strHex, bool& bValid);
    static std::string ToHex(const std::string& strBytes);
};
