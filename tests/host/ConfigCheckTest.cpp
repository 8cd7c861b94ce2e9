// isapi-host -t without the process: which faults fail the check, which only
// warn, and that each names where its setting was given.
#include "ConfigCheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own with one settings file in it. Check rewrites that
// file, parses it as the command line would and runs the check over the result. It replaces the
// members it works on, so a reference it returned earlier is dead after the next call; tests look
// at one result before asking for another.
class ConfigCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string strTemplate = (fs::temp_directory_path() / "configcheck.XXXXXX").string();
        // mkdtemp writes the real name over the XXXXXX in place, so it needs the string's own
        // buffer, and strTemplate holds the folder's path afterwards.
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_folder = strTemplate;
        m_strConf = (m_folder / "host.conf").string();
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Parses the file with the test extension, then checks it with the log folder given.
    CConfigCheck& Check(const std::string& strFile, const std::string& strLogFolder) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // Parse opens the file. Opening it also drops what the previous row wrote.
        std::ofstream(m_strConf) << strFile;
        std::vector<std::string> args = {"isapi-host", "-t", "-c", m_strConf};
        // A file that names an extension keeps it, even one that cannot load; the others get the
        // test module, so a missing extension does not add a second fault to the row.
        if (strFile.find("extension") == std::string::npos) {
            args.insert(args.end(), {"--extension", ECHO_MODULE});
        }
        // argv points into the strings of args, so it is built only once args has its final size;
        // a later insert could move them.
        std::vector<char*> argv;
        for (std::string& strArg : args) {
            argv.push_back(strArg.data());
        }
        std::ostringstream out;
        std::ostringstream err;
        m_pOptions = std::make_unique<CHostOptions>();
        // A value here would be an exit code, meaning Parse gave up; err then says why.
        const auto nExit = m_pOptions->Parse(static_cast<int>(argv.size()), argv.data(), out, err);
        EXPECT_FALSE(nExit.has_value()) << err.str();
        m_pCheck = std::make_unique<CConfigCheck>(*m_pOptions, strLogFolder);
        m_pCheck->Run();
        return *m_pCheck;
    }

    fs::path m_folder;
    std::string m_strConf;
    // Declared before m_pCheck, so it is destroyed after the check that was built from it.
    std::unique_ptr<CHostOptions> m_pOptions;
    std::unique_ptr<CConfigCheck> m_pCheck;
};

TEST_F(ConfigCheckTest, FaultsFailAndNameTheirLine) {
    struct SRow {
        const char* pszName;
        std::string strFile;
        std::string strError;  // after "FILE:"
    };
    const std::string strFolder = m_folder.string();
    const SRow rows[] = {
        {"listen address", "threads = 2\nlisten = \"300.1.1.1:80\"\n",
         "2: listen: '300.1.1.1' is not an IP address"},
        {"status address", "status-listen = \"localhost:9100\"\n",
         "1: status-listen: 'localhost' is not an IP address"},
        {"missing temporary folder", "temp-dir = \"" + strFolder + "/none\"\n",
         "1: temp-dir: cannot create temporary files in " + strFolder +
             "/none (No such file or directory)"},
        {"missing extension", "\nextension = \"" + strFolder + "/none.so\"\n",
         "2: extension: cannot load " + strFolder + "/none.so"},
        {"missing certificate",
         "listen-tls = \"127.0.0.1:8443\"\ntls-cert = \"" + strFolder + "/c.pem\"\ntls-key = \"" +
             strFolder + "/k.pem\"\n",
         "2: tls-cert: cannot read the certificate " + strFolder + "/c.pem"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        const CConfigCheck& check = Check(row.strFile, strFolder);
        // Stops the test here on a wrong count, since the next line reads element 0.
        ASSERT_EQ(check.Errors().size(), 1u) << ::testing::PrintToString(check.Errors());
        // rfind from position 0 matches only at the start, so the file, line and text must lead
        // the message while a reason after them, such as the loader's, may vary.
        EXPECT_EQ(check.Errors()[0].rfind(m_strConf + ":" + row.strError, 0), 0u)
            << check.Errors()[0];
        EXPECT_TRUE(check.Warnings().empty());
    }
}

TEST_F(ConfigCheckTest, AnUnusableLogFolderOnlyWarns) {
    // An ordinary file in the place of a folder: the path exists, so it needs another reason than
    // the missing one.
    std::ofstream(m_folder / "a-file") << "x";
    const std::string strFolder = m_folder.string();
    const std::pair<std::string, std::string> rows[] = {
        {strFolder + "/none", "(No such file or directory)"},
        {strFolder + "/a-file", "(not a folder)"},
    };
    for (const auto& [strLogFolder, strWhy] : rows) {
        SCOPED_TRACE(strLogFolder);
        const CConfigCheck& check = Check("threads = 2\n", strLogFolder);
        EXPECT_TRUE(check.Errors().empty());
        ASSERT_EQ(check.Warnings().size(), 1u);
        EXPECT_NE(check.Warnings()[0].find(strLogFolder + " cannot be written " + strWhy),
                  std::string::npos)
            << check.Warnings()[0];
    }
    // The counter-case: with a folder that exists and can be written, the same settings give no
    // warning.
    const CConfigCheck& check = Check("threads = 2\n", strFolder);
    EXPECT_TRUE(check.Errors().empty());
    EXPECT_TRUE(check.Warnings().empty());
}

}  // namespace
}  // namespace host
