// The command line and the configuration file of isapi-host: what a file sets,
// that flags win over it, and that each fault names the file and its line.
#include "HostOptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

// What one run of the parser leaves behind. nExit is empty when the program may go on, and holds
// the exit code when it is to stop, be it for a fault or because it has printed what was asked.
// The options are kept so that a test can still ask for settings and labels.
struct SParsed {
    std::optional<int> nExit;
    std::string strOut;
    std::string strErr;
    CHostOptions options;
};

// Gives each test a new folder of its own, so tests can use the same file names without meeting
// each other's files.
class HostOptionsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the made-up name over the six X's in place, so it needs a writable
        // buffer; after the call strTemplate holds the real path.
        std::string strTemplate = (fs::temp_directory_path() / "hostoptions.XXXXXX").string();
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_folder = strTemplate;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string Write(const std::string& strName, const std::string& strText) {
        const std::string strPath = (m_folder / strName).string();
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // a test parses it. Writing the same name again replaces the old text.
        std::ofstream(strPath) << strText;
        return strPath;
    }

    static SParsed Parse(std::vector<std::string> args) {
        // The program name has to go in before the pointers are collected, because inserting moves
        // the strings that argv points into.
        args.insert(args.begin(), "isapi-host");
        std::vector<char*> argv;
        for (std::string& strArg : args) {
            argv.push_back(strArg.data());
        }
        SParsed parsed;
        std::ostringstream out;
        std::ostringstream err;
        parsed.nExit = parsed.options.Parse(static_cast<int>(argv.size()), argv.data(), out, err);
        parsed.strOut = out.str();
        parsed.strErr = err.str();
        return parsed;
    }

    fs::path m_folder;
};

TEST_F(HostOptionsFile, EachBrokenFileNamesItsLine) {
    struct SRow {
        const char* pszName;
        const char* pszText;
        // Each entry is only the start of a message, so wording that follows it may differ without
        // breaking the row.
        std::vector<std::string> expected;  // after "isapi-host: FILE:"
    };
    const SRow rows[] = {
        {"unknown setting", "# a comment\n\nmax-tread = 3\n", {"3: unknown setting 'max-tread'"}},
        {"each unknown setting",
         "a = 1\nthreads = 2\nb = 2\n",
         {"1: unknown setting 'a'", "3: unknown setting 'b'"}},
        {"text for a number",
         "io-threads = 2\nthreads = \"many\"\n",
         {"2: threads: Value many not in range"}},
        {"number out of range", "threads = 0\n", {"1: threads: Value 0 not in range"}},
        {"not one of the choices", "presentation = \"iis\"\n", {"1: presentation: iis not in"}},
        {"two values for one", "queue = [1, 2]\n", {"1: queue: At Most 1 required"}},
        {"set twice",
         "threads = 3\nqueue = 5\nthreads = 4\n",
         {"3: 'threads' is set again (first on line 1)"}},
        {"a section", "threads = 3\n[server]\nqueue = 1\n", {"2: unknown section [server]"}},
        {"a flag, not a setting",
         "test-config = true\n",
         {"1: 'test-config' is a command-line flag, not a setting"}},
        {"the file naming a file",
         "config = \"other.conf\"\n",
         {"1: 'config' is a command-line flag, not a setting"}},
        // CLI11 2.1 reads a list over lines only with its first value on the first.
        {"bad address in a list over lines",
         "listen = [\"127.0.0.1:1\",\n  \"nowhere\"]\n",
         {"1: listen wants ADDR:PORT, got 'nowhere'"}},
        {"after a list over lines",
         "listen = [\"127.0.0.1:1\",\n  \"127.0.0.1:2\"\n]\n\nmax-tread = 1\n",
         {"5: unknown setting 'max-tread'"}},
        {"TLS without a certificate",
         "threads = 2\nlisten-tls = [\"127.0.0.1:1\"]\n",
         {"2: listen-tls needs --tls-cert FILE and --tls-key FILE"}},
        {"certificate without TLS",
         "tls-cert = \"a.pem\"\ntls-key = \"a.key\"\n",
         {"1: tls-cert serves --listen-tls, which is not given"}},
        {"bad status address",
         "\nstatus-listen = \"a:b\"\n",
         {"2: status-listen wants [ADDR:]PORT, got 'a:b'"}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // The one file is overwritten for each row, so the path in the messages stays the same
        // throughout.
        const std::string strPath = Write("broken.conf", row.pszText);
        // Both modes must print the same messages; only the exit code differs, 1 with -t and 2
        // when the host was meant to start.
        for (const bool bTest : {false, true}) {
            std::vector<std::string> args = {"-c", strPath};
            if (bTest) {
                args.push_back("-t");
            }
            const SParsed parsed = Parse(args);
            ASSERT_TRUE(parsed.nExit.has_value());
            EXPECT_EQ(*parsed.nExit, bTest ? 1 : 2);
            // One line for each fault, each starting with the file and line.
            std::istringstream lines(parsed.strErr);
            std::vector<std::string> got;
            for (std::string strLine; std::getline(lines, strLine);) {
                got.push_back(strLine);
            }
            // Stops the test here on a mismatch, since the loop below indexes both lists. Equal
            // counts also show that a file with two faults gets both reported, and that no general
            // message is added to them.
            ASSERT_EQ(got.size(), row.expected.size()) << parsed.strErr;
            for (size_t i = 0; i < got.size(); ++i) {
                // The expected text begins with the line number, so a whole match starts like
                // "isapi-host: FILE:3: unknown setting".
                EXPECT_EQ(got[i].rfind("isapi-host: " + strPath + ":" + row.expected[i], 0), 0u)
                    << got[i];
            }
            EXPECT_EQ(parsed.strOut, "");
        }
    }
}

TEST_F(HostOptionsFile, EverySettingReadsFromTheFile) {
    const std::string strPath = Write("good.conf",
                                      "# the service's settings\n"
                                      "[default]\n"
                                      "listen = [\"127.0.0.1:8001\", \"::1:8002\"]\n"
                                      "listen-tls = \"0.0.0.0:8443\"  # one is no list\n"
                                      "tls-cert = \"/etc/site.pem\"\n"
                                      "tls-key = '/etc/site key.pem'\n"
                                      "status-listen = \"9100\"\n"
                                      "threads = 8\n"
                                      "max-body = 1048576\n"
                                      "header-timeout = 2.5\n"
                                      "access-log = \"\"\n"
                                      "temp-dir = \"/var/tmp\"\n"
                                      "presentation = \"windows\"\n");
    const SParsed parsed = Parse({"--config", strPath});
    ASSERT_FALSE(parsed.nExit.has_value()) << parsed.strErr;
    // A reference into parsed, which therefore has to live as long as the checks below.
    const SHostSettings& settings = parsed.options.Settings();
    // The port is what follows the last colon, so "::1:8002" gives the address ::1 and the port
    // 8002. The TLS listener comes after the plain ones and is marked by the third member.
    const std::vector<SListenAddress> listeners = {
        {"127.0.0.1", 8001, false}, {"::1", 8002, false}, {"0.0.0.0", 8443, true}};
    EXPECT_EQ(settings.listeners, listeners);
    EXPECT_EQ(settings.strTlsCert, "/etc/site.pem");
    EXPECT_EQ(settings.strTlsKey, "/etc/site key.pem");
    // The file gives only "9100"; a port without an address is bound to the loopback address.
    EXPECT_EQ(settings.strStatusAddress, "127.0.0.1");
    EXPECT_EQ(settings.nStatusPort, 9100);
    EXPECT_EQ(settings.nThreads, 8u);
    EXPECT_EQ(settings.nMaxBody, 1048576u);
    // Timeouts are written in seconds and may have a fraction: 2.5 becomes 2500 milliseconds.
    EXPECT_EQ(settings.headerTimeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(settings.strAccessLog, "");
    EXPECT_EQ(settings.strTempDir, "/var/tmp");
    EXPECT_EQ(settings.ePresentation, EPresentation::Windows);
    EXPECT_FALSE(parsed.options.TestOnly());
    // A setting from the file is labelled with its place, here the fifth line, counting the
    // comment and the section head. One that the file does not set is labelled as its flag.
    EXPECT_EQ(parsed.options.Label("tls-cert"), strPath + ":5: tls-cert");
    EXPECT_EQ(parsed.options.Label("queue"), "--queue");
}

TEST_F(HostOptionsFile, FlagsWinOverTheFile) {
    // The file's threads would be refused; the flag's stands in for it.
    const std::string strPath = Write("base.conf",
                                      "threads = 0\n"
                                      "listen = [\"127.0.0.1:8001\", \"127.0.0.1:8002\"]\n"
                                      "queue = 7\n");
    // Flags stand on both sides of -c, so the result must not depend on whether the file is named
    // before or after them.
    const SParsed parsed =
        Parse({"--threads", "3", "-c", strPath, "--listen", "127.0.0.1:9000", "-t"});
    ASSERT_FALSE(parsed.nExit.has_value()) << parsed.strErr;
    const SHostSettings& settings = parsed.options.Settings();
    EXPECT_EQ(settings.nThreads, 3u);
    // The flag's one address replaces both of the file's; lists from the two sources are not
    // joined.
    EXPECT_EQ(settings.listeners, (std::vector<SListenAddress>{{"127.0.0.1", 9000, false}}));
    EXPECT_EQ(settings.nQueueLimit, 7u);
    EXPECT_TRUE(parsed.options.TestOnly());
    EXPECT_EQ(parsed.options.Label("threads"), "--threads");
    // The queue has no flag here, so its value and its label still come from the file's third
    // line.
    EXPECT_EQ(parsed.options.Label("queue"), strPath + ":3: queue");
}

TEST_F(HostOptionsFile, FaultsOutsideTheFile) {
    {
        SCOPED_TRACE("no such file");
        const SParsed parsed = Parse({"-t", "-c", (m_folder / "none.conf").string()});
        // With -t a file that cannot be read ends in 1, like a file with faults in it.
        EXPECT_EQ(parsed.nExit, 1);
        EXPECT_EQ(parsed.strErr, "isapi-host: cannot read the configuration file " +
                                     (m_folder / "none.conf").string() + "\n");
    }
    {
        SCOPED_TRACE("a bad flag beside a good file: the flag is named, -t exits 1");
        const std::string strPath = Write("good.conf", "threads = 4\n");
        const SParsed parsed = Parse({"-c", strPath, "--queue", "0", "-t"});
        EXPECT_EQ(parsed.nExit, 1);
        EXPECT_NE(parsed.strErr.find("--queue: Value 0 not in range"), std::string::npos)
            << parsed.strErr;
        // The file has no fault, so its path must not appear and send the reader to the wrong
        // place.
        EXPECT_EQ(parsed.strErr.find(strPath), std::string::npos);
    }
    {
        SCOPED_TRACE("two files");
        const std::string strPath = Write("good.conf", "threads = 4\n");
        // Only that the run ends is checked, not with which code.
        EXPECT_NE(Parse({"-c", strPath, "-c", strPath}).nExit, std::nullopt);
    }
}

// "# name = value", a setting the template leaves commented out.
bool IsCommentedSetting(const std::string& strLine) {
    // Takes "# queue = 5": the name runs from index 2 to 7, where " = " has to follow. A line of
    // prose such as "# the service" stops at the space after its first word, finds no equals sign
    // there and is left as a comment.
    if (strLine.rfind("# ", 0) != 0) {
        return false;
    }
    size_t n = 2;
    while (n < strLine.size() && ((strLine[n] >= 'a' && strLine[n] <= 'z') || strLine[n] == '-')) {
        ++n;
    }
    // n > 2 asks for at least one letter of a name.
    return n > 2 && strLine.compare(n, 3, " = ") == 0;
}

// Every "--name" of the help text that is a setting (no std::regex: GCC 12
// under the sanitizers warns inside it, and warnings fail the build).
std::set<std::string> SettingNames(const std::string& strHelp) {
    // A set, so a name that the help text mentions several times is tested once.
    std::set<std::string> names;
    for (size_t nAt = strHelp.find("--"); nAt != std::string::npos;
         nAt = strHelp.find("--", nAt + 2)) {
        size_t nEnd = nAt + 2;
        while (nEnd < strHelp.size() &&
               ((strHelp[nEnd] >= 'a' && strHelp[nEnd] <= 'z') ||
                (strHelp[nEnd] >= '0' && strHelp[nEnd] <= '9') || strHelp[nEnd] == '-')) {
            ++nEnd;
        }
        const std::string strName = strHelp.substr(nAt + 2, nEnd - nAt - 2);
        // The comparison with 'a' drops names that begin with a digit or a further dash. The names
        // listed here are flags of the command line that a file may not set, so the template has
        // no line for them.
        if (strName.empty() || strName.front() < 'a' || strName == "help" || strName == "version" ||
            strName == "config" || strName == "test-config" || strName == "print-config-template") {
            continue;
        }
        names.insert(strName);
    }
    return names;
}

// The template is made from the options themselves; read back with every line
// taken in, it must give what no file gives.
TEST_F(HostOptionsFile, TheTemplateHoldsEverySettingAtItsDefault) {
    // Printing the template ends the run with 0, unlike a plain parse, which leaves nExit empty.
    const SParsed printed = Parse({"--print-config-template"});
    ASSERT_EQ(printed.nExit, 0);
    size_t nSettings = 0;
    for (const std::string& strName : SettingNames(Parse({"--help"}).strOut)) {
        EXPECT_NE(printed.strOut.find("\n# " + strName + " = "), std::string::npos) << strName;
        ++nSettings;
    }
    // Guards the loop above: if SettingNames found nothing in the help text, the loop would pass
    // without checking a thing.
    EXPECT_GT(nSettings, 20u);

    // Taken in whole but for listen-tls, which has no default, only an example.
    std::istringstream lines(printed.strOut);
    std::string strTaken;
    for (std::string strLine; std::getline(lines, strLine);) {
        // Left commented out, listen-tls asks for no certificate; taken in, the file would be
        // refused for lacking one.
        if (IsCommentedSetting(strLine) && strLine.rfind("# listen-tls ", 0) != 0) {
            // Drops the "# ", so that "# threads = 8" becomes a line that sets threads.
            strLine = strLine.substr(2);
        }
        strTaken += strLine + "\n";
    }
    const SParsed taken = Parse({"-c", Write("template.conf", strTaken)});
    ASSERT_FALSE(taken.nExit.has_value()) << taken.strErr << strTaken;
    // Every default the template shows must be the one in force with no file at all, or a host
    // started from an uncommented template would behave differently.
    EXPECT_EQ(taken.options.Settings(), Parse({}).options.Settings());

    // Flags given with it are written in, not commented out, and read back.
    const SParsed chosen =
        Parse({"--threads", "5", "--access-log", "/var/log/x.log", "--print-config-template"});
    ASSERT_EQ(chosen.nExit, 0);
    // The line ends on both sides show that the setting stands on its own line with no comment
    // mark.
    EXPECT_NE(chosen.strOut.find("\nthreads = 5\n"), std::string::npos) << chosen.strOut;
    const SParsed back = Parse({"-c", Write("chosen.conf", chosen.strOut)});
    ASSERT_FALSE(back.nExit.has_value()) << back.strErr;
    EXPECT_EQ(back.options.Settings().nThreads, 5u);
    EXPECT_EQ(back.options.Settings().strAccessLog, "/var/log/x.log");
}

// A reload tells which settings changed: each setting alone, given a value
// other than the base's, is named, and only it; a setting the help names
// without a row here fails, so a new one cannot be left out of the diff.
TEST_F(HostOptionsFile, ChangedSettingsNamesEachSettingThatDiffers) {
    // In a file, so that a flag may stand in for each of its settings.
    const std::vector<std::string> base = {
        "-c",
        Write("base.conf",
              "listen-tls = \"127.0.0.1:8443\"\ntls-cert = \"/c.pem\"\ntls-key = \"/k.pem\"\n")};
    // Each value must be valid and differ both from the default and from what the base file sets;
    // an equal one would leave the list of changes empty and fail its row. A new setting needs a
    // line here.
    const std::map<std::string, std::string> others = {
        {"listen", "127.0.0.1:9"},
        {"listen-tls", "127.0.0.1:9443"},
        {"tls-cert", "/c2.pem"},
        {"tls-key", "/k2.pem"},
        {"tls-handshake-timeout", "3"},
        {"status-listen", "9100"},
        {"extension", "/x.so"},
        {"threads", "3"},
        {"max-threads", "5"},
        {"worker-stack", "131072"},
        {"io-threads", "2"},
        {"queue", "5"},
        {"max-connections", "5"},
        {"access-log", "/a.log"},
        {"error-log", "/e.log"},
        {"max-request-line", "100"},
        {"max-header", "100"},
        {"max-body", "5"},
        {"header-timeout", "3"},
        {"idle-timeout", "3"},
        {"read-timeout", "3"},
        {"write-timeout", "3"},
        {"stop-timeout", "3"},
        {"temp-dir", "/t"},
        {"max-response-spill", "5"},
        {"body-memory", "5"},
        {"response-memory", "5"},
        {"presentation", "windows"},
        {"http2-prior-knowledge", "true"},
        {"http2-max-streams", "7"},
    };
    // The base already has a TLS listener with certificate and key, so that changing any one of
    // the three still leaves a configuration that is accepted.
    const SParsed before = Parse(base);
    ASSERT_FALSE(before.nExit.has_value()) << before.strErr;
    EXPECT_EQ(ChangedSettings(before.options.Settings(), before.options.Settings()),
              std::vector<std::string>{});
    for (const std::string& strName : SettingNames(Parse({"--help"}).strOut)) {
        SCOPED_TRACE(strName);
        const auto it = others.find(strName);
        // Has to stop the test, because the end iterator is read just below.
        ASSERT_NE(it, others.end()) << "no other value for " << strName;
        // A fresh copy for each setting, so changes do not add up and exactly one name is
        // expected.
        std::vector<std::string> args = base;
        // One argument, which a flag takes as well as an option.
        args.push_back("--" + strName + "=" + it->second);
        const SParsed after = Parse(args);
        ASSERT_FALSE(after.nExit.has_value()) << after.strErr;
        EXPECT_EQ(ChangedSettings(before.options.Settings(), after.options.Settings()),
                  std::vector<std::string>{strName});
    }
}

}  // namespace
}  // namespace host
