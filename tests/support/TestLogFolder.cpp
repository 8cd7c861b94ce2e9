/*
 * Gives a test its own folder in the system's temporary directory and reads back the logs written
 * there. The constructor makes the folder and may redirect the logs into it; the destructor undoes
 * this, redirect first. Both log readers go through one parser, which opens the file anew at each
 * call and gives an empty list when it cannot be opened.
 */
#include "TestLogFolder.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "LogLocation.h"

CTestLogFolder::CTestLogFolder(bool bRedirect) : m_bRedirect(bRedirect) {
    std::string strTemplate =
        (std::filesystem::temp_directory_path() / "corvane-logs-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so strTemplate is the real path only
    // after this call.
    if (mkdtemp(strTemplate.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary log folder");
    }
    m_strPath = strTemplate;
    if (m_bRedirect) {
        SetLogFolderForTests(m_strPath.c_str());
    }
}

CTestLogFolder::~CTestLogFolder() {
    if (m_bRedirect) {
        SetLogFolderForTests(nullptr);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(m_strPath, error);
}

std::vector<std::string> CTestLogFolder::ReadEntries(const std::string& strFile) {
    std::ifstream file(strFile, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string strAll = content.str();
    std::vector<std::string> entries;
    // An entry ends at a line feed of its own; the header block entry holds
    // CR LF line ends inside it.
    size_t nStart = 0;
    // For "a\r\nb\nc" the feed at 2 is passed over, the one at 4 ends the entry "a\r\nb", and the
    // rest comes out as "c<no line end>".
    for (size_t nEnd = 0; (nEnd = strAll.find('\n', nEnd)) != std::string::npos; ++nEnd) {
        if (nEnd > nStart && strAll[nEnd - 1] == '\r') {
            continue;
        }
        entries.push_back(strAll.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    if (nStart < strAll.size()) {
        entries.push_back(strAll.substr(nStart) + "<no line end>");
    }
    return entries;
}

std::vector<std::string> CTestLogFolder::RelayLog() const {
    return ReadEntries(m_strPath + "/log.txt");
}

std::vector<std::string> CTestLogFolder::EntryLog() const {
    return ReadEntries(m_strPath + "/log2.txt");
}
