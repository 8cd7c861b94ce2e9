// The requests one run of the Windows test host drives, read from a file the
// test driver writes. Every value is hex text so any byte can travel.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <windows.h>

class CRequestPlan {
public:
    std::string m_strName;
    // The request variables the host knows; any other name is ERROR_INVALID_INDEX.
    std::map<std::string, std::string> m_variables;
    // Variables whose read fails with the given last error.
    std::map<std::string, DWORD> m_failures;
    std::string m_strBody;
    // Body bytes handed over in the control block; the rest comes by ReadClient.
    DWORD m_dwAvailable = 0;
    // Most bytes one ReadClient call gives, whatever the module asks for.
    DWORD m_dwReadPiece = 0xFFFFFFFF;
    // The WriteClient call (counted from 1) that fails; 0 for none.
    unsigned m_nFailingWrite = 0;
};

class CScenario {
public:
    // False with a reason when the file cannot be read or parsed.
    bool Load(const char* pszPath, std::string& strError);

    std::vector<CRequestPlan> m_requests;

    static std::string FromHex(const std::string& strHex, bool& bValid);
    static std::string ToHex(const std::string& strBytes);
};
