// A fresh folder for the two logs, for the life of one test.
#pragma once

#include <string>
#include <vector>

class CTestLogFolder {
public:
    // Points the relay's logs here unless bRedirect is false (for a module
    // loaded from outside, which logs where it was built to).
    explicit CTestLogFolder(bool bRedirect = true);
    ~CTestLogFolder();
    CTestLogFolder(const CTestLogFolder&) = delete;
    CTestLogFolder& operator=(const CTestLogFolder&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::vector<std::string> RelayLog() const;
    std::vector<std::string> EntryLog() const;

    // The entries of a log file, one per line end.
    static std::vector<std::string> ReadEntries(const std::string& strFile);

private:
    std::string m_strPath;
    bool m_bRedirect;
};
