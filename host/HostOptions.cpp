/*
 * Turns the command line, and a TOML file named with -c, into one set of host settings, or into an
 * exit code when the run ends there. Parse registers each flag with CLI11, lets it fill m_settings
 * or local holders, then converts the holders and checks settings that depend on each other. It
 * also keeps the file's name and the line of each setting taken from it, which Label needs to
 * point a message at the file rather than at a flag. Separate helpers print a template from the
 * registered options, choose the temporary folder and list which settings differ between two sets.
 */
#include "HostOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <list>
#include <sstream>

#include "ConfigReader.h"
#include "ModuleLoader.h"

#ifndef CORVANE_VERSION
// Stands in when the build sets no version, so --version then prints "isapi-host 0".
#define CORVANE_VERSION "0"
#endif

namespace host {

// Loopback only by default: the front server is exposed by choice, not by accident.
inline constexpr const char* kDefaultListen = "127.0.0.1:8000";

// The status page listens on loopback when only a port is given: its figures
// are for the operator, not the world.
inline constexpr const char* kDefaultStatusAddress = "127.0.0.1";

namespace {

// A time-out as the flags and the file give it, in seconds, and the setting
// it becomes once they are read.
struct SSecondsOption {
    // CLI11 writes the parsed number here, so the entry must stay at the same address until
    // parsing ends.
    double dSeconds;
    // Written only after a successful parse; until then the setting keeps its earlier value.
    std::chrono::microseconds* pSetting;
};

// Keeps fractions: 1,500,000 microseconds become 1.5.
double ToSeconds(std::chrono::microseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

// The cast cuts off whatever is finer than a microsecond: 0.25 becomes 250,000 microseconds, and
// 0.0000019 becomes 1.
std::chrono::microseconds FromSeconds(double dSeconds) {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(dSeconds));
}

// Width of the template's comment lines.
constexpr size_t kTemplateWidth = 78;

// "FILE:LINE", or "FILE" when the line is not known.
std::string Place(const std::string& strFile, int nLine) {
    // Zero or a negative number stands for an unknown line, so "host.toml" and 12 give
    // "host.toml:12", while 0 gives just "host.toml".
    return nLine > 0 ? strFile + ":" + std::to_string(nLine) : strFile;
}

// Wraps greedily at whitespace, so line breaks and runs of spaces in the help text collapse to
// single spaces. Empty text writes nothing.
void AppendComment(std::ostringstream& out, const std::string& strText) {
    std::istringstream words(strText);
    std::string strLine;
    for (std::string strWord; words >> strWord;) {
        // The 2 is the "# " prefix, leaving 76 characters of text. With 70 collected, a 5-letter
        // word still fits (70 + 1 + 5 = 76) and a 6-letter one starts a new line. The test for an
        // empty line lets an overlong word stand alone instead of writing a blank comment before
        // it.
        if (!strLine.empty() && strLine.size() + 1 + strWord.size() > kTemplateWidth - 2) {
            out << "# " << strLine << "\n";
            strLine.clear();
        }
        strLine += (strLine.empty() ? "" : " ") + strWord;
    }
    // The last line is rarely full, so the loop leaves it unwritten.
    if (!strLine.empty()) {
        out << "# " << strLine << "\n";
    }
}

// Every setting with its help text, commented out at its default; one given
// on the command line is written as given, not commented out.
std::string ConfigTemplate(const CLI::App& app) {
    // Walks the options registered in the app, so a new flag appears in the template without a
    // change here. It must run after the parse, since count() and results() tell given settings
    // from defaults.
    std::ostringstream out;
    out << "# isapi-host settings, read with -c FILE (TOML: name = value, \"text\" in\n"
           "# quotes, lists in [ ]). A flag on the command line wins over the file.\n"
           "# Check the file with isapi-host -t -c FILE. See isapi-host(8).\n";
    // The defaults that no single value states.
    const std::map<std::string, std::string> special = {
        {"listen", std::string("[\"") + kDefaultListen + "\"]"},
        {"listen-tls", "[\"0.0.0.0:443\"]"},
    };
    for (const CLI::Option* pOption : app.get_options()) {
        // Flags such as --test-config and --print-config-template concern a single run and are
        // marked not configurable, which keeps them out of the file.
        if (!pOption->get_configurable()) {
            continue;
        }
        const std::string& strName = pOption->get_single_name();
        std::string strValue;
        if (pOption->count() > 0) {
            // The count covers values read from a file as well as flags. ini_join quotes text and
            // puts several values in brackets, so two --listen flags come out as one TOML list.
            strValue = CLI::detail::ini_join(pOption->results());
        } else if (const auto it = special.find(strName); it != special.end()) {
            // Neither list option captures a default: the one of listen is filled in after the
            // parse, and listen-tls has none, so its entry is merely an example of the form.
            strValue = it->second;
        } else {
            strValue = CLI::detail::convert_arg_for_ini(pOption->get_default_str());
        }
        out << "\n";
        AppendComment(out, pOption->get_description());
        // With --threads 8 the line reads "threads = 8"; without it, the default follows "# " and
        // has no effect until someone removes the mark.
        out << (pOption->count() > 0 ? "" : "# ") << strName << " = " << strValue << "\n";
    }
    return out.str();
}

// The start of a CLI11 message naming one of the options the file gave, with
// the file's place; empty when it names none of them.
std::string FileValueError(const CLI::App& app, const std::string& strMessage,
                           const std::map<std::string, int>& taken, const std::string& strFile) {
    // CLI11 reports a bad value by flag name, even when it came from the file. This looks for each
    // name the file gave in the message, and rewrites the match as a place in the file.
    std::string strBest;
    size_t nAt = std::string::npos;
    for (const auto& [strName, nLine] : taken) {
        const CLI::Option* pOption = app.get_option_no_throw("--" + strName);
        if (pOption == nullptr) {
            continue;
        }
        const std::string strFlag = pOption->get_name();
        // Searches on after a hit that is only the start of a longer name, since the whole name
        // may still follow later in the message.
        for (size_t n = strMessage.find(strFlag); n != std::string::npos;
             n = strMessage.find(strFlag, n + 1)) {
            const size_t nEnd = n + strFlag.size();
            // --listen is not --listen-tls.
            const bool bWhole = nEnd == strMessage.size() ||
                                !(std::isalnum(static_cast<unsigned char>(strMessage[nEnd])) ||
                                  strMessage[nEnd] == '-' || strMessage[nEnd] == '_');
            // When the message names several of the file's settings, the longest name wins; at
            // equal length the first in the map's alphabetical order stays.
            if (bWhole && strFlag.size() > strBest.size()) {
                strBest = strFlag;
                nAt = n;
            }
        }
    }
    // Without a match the caller goes on to report the error as one of the command line.
    if (nAt == std::string::npos) {
        return "";
    }
    // Drops the leading dashes, as the file writes names without them. The result must be a key of
    // taken, since at() throws otherwise; this holds while each option has a single long name.
    const std::string strName = strBest.substr(2);
    std::string strText = strMessage;
    strText.replace(nAt, strBest.size(), strName);
    return Place(strFile, taken.at(strName)) + ": " + strText;
}

}  // namespace

// The configured folder is returned as given, without a check that it exists.
std::string TempFolderFor(const SHostSettings& settings) {
    if (!settings.strTempDir.empty()) {
        return settings.strTempDir;
    }
    // The error_code overload keeps a bad TMPDIR from throwing; /tmp is used then.
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : folder.string();
}

// Returns names as the file and the long flags spell them, in the order of the table, and an empty
// list when nothing differs. A new setting needs a row here, or its change goes unreported. Files
// are compared by path, so a certificate renewed in place does not show up.
std::vector<std::string> ChangedSettings(const SHostSettings& a, const SHostSettings& b) {
    // Both kinds share one list in the settings. Splitting them lets a changed HTTPS address
    // report listen-tls alone. The order within a kind counts, so swapping two addresses is a
    // change.
    const auto listens = [](const SHostSettings& settings, bool bTls) {
        std::vector<SListenAddress> some;
        for (const SListenAddress& listen : settings.listeners) {
            if (listen.bTls == bTls) {
                some.push_back(listen);
            }
        }
        return some;
    };
    const std::pair<const char*, bool> same[] = {
        {"listen", listens(a, false) == listens(b, false)},
        {"listen-tls", listens(a, true) == listens(b, true)},
        {"tls-cert", a.strTlsCert == b.strTlsCert},
        {"tls-key", a.strTlsKey == b.strTlsKey},
        {"tls-handshake-timeout", a.tlsHandshakeTimeout == b.tlsHandshakeTimeout},
        {"status-listen",
         a.strStatusAddress == b.strStatusAddress && a.nStatusPort == b.nStatusPort},
        {"extension", a.strExtension == b.strExtension},
        {"threads", a.nThreads == b.nThreads},
        {"max-threads", a.nMaxThreads == b.nMaxThreads},
        {"worker-stack", a.nWorkerStack == b.nWorkerStack},
        {"io-threads", a.nIoThreads == b.nIoThreads},
        {"queue", a.nQueueLimit == b.nQueueLimit},
        {"max-connections", a.nMaxConnections == b.nMaxConnections},
        {"access-log", a.strAccessLog == b.strAccessLog},
        {"error-log", a.strErrorLog == b.strErrorLog},
        {"max-request-line", a.nMaxRequestLine == b.nMaxRequestLine},
        {"max-header", a.nMaxHeaderBlock == b.nMaxHeaderBlock},
        {"max-body", a.nMaxBody == b.nMaxBody},
        {"header-timeout", a.headerTimeout == b.headerTimeout},
        {"idle-timeout", a.idleTimeout == b.idleTimeout},
        {"read-timeout", a.readTimeout == b.readTimeout},
        {"write-timeout", a.writeTimeout == b.writeTimeout},
        {"stop-timeout", a.stopTimeout == b.stopTimeout},
        {"temp-dir", a.strTempDir == b.strTempDir},
        {"max-response-spill", a.nMaxResponseSpill == b.nMaxResponseSpill},
        {"body-memory", a.nBodyMemory == b.nBodyMemory},
        {"response-memory", a.nResponseMemory == b.nResponseMemory},
        {"presentation", a.ePresentation == b.ePresentation},
        {"http2-prior-knowledge", a.bHttp2PriorKnowledge == b.bHttp2PriorKnowledge},
        {"http2-max-streams", a.nHttp2MaxStreams == b.nHttp2MaxStreams},
    };
    std::vector<std::string> changed;
    for (const auto& [pszName, bSame] : same) {
        if (!bSame) {
            changed.emplace_back(pszName);
        }
    }
    return changed;
}

// Names a setting the way the user gave it: "host.toml:7: tls-cert" from the file, "--tls-cert"
// otherwise. It relies on m_fileLines, so before Parse has filled that, each setting is labelled
// as a flag.
std::string CHostOptions::Label(const std::string& strSetting) const {
    if (const auto it = m_fileLines.find(strSetting); it != m_fileLines.end()) {
        return Place(m_strConfigFile, it->second) + ": " + strSetting;
    }
    return "--" + strSetting;
}

// Leaves both outputs untouched on failure. The address is not checked beyond being non-empty, and
// port 0 is accepted.
bool CHostOptions::SplitListen(const std::string& strText, std::string& strAddress,
                               unsigned short& nPort) {
    // Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:443" gives
    // "[::1]", brackets kept, and 443.
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strText.size()) {
        return false;
    }
    const char* pBegin = strText.data() + nColon + 1;
    const char* pEnd = strText.data() + strText.size();
    unsigned nValue = 0;
    auto [pStop, ec] = std::from_chars(pBegin, pEnd, nValue);
    // from_chars takes no sign or leading space for an unsigned value, and stops at the first
    // non-digit. So "+80" fails outright, "80x" fails because text is left over, and 65536 fails
    // on the range, before the cast could wrap it to 0.
    if (ec != std::errc() || pStop != pEnd || nValue > 65535) {
        return false;
    }
    strAddress = strText.substr(0, nColon);
    nPort = static_cast<unsigned short>(nValue);
    return true;
}

bool CHostOptions::SplitStatusListen(const std::string& strText, std::string& strAddress,
                                     unsigned short& nPort) {
    if (strText.find(':') != std::string::npos) {
        return SplitListen(strText, strAddress, nPort);
    }
    return SplitListen(std::string(kDefaultStatusAddress) + ":" + strText, strAddress, nPort);
}

// An empty result means the host may go on with m_settings; a number is the exit code to end with.
// Listeners are appended to the settings, so call this once per object. After a failure the
// settings may be partly filled.
std::optional<int> CHostOptions::Parse(int argc, char** argv, std::ostream& out,
                                       std::ostream& err) {
    CLI::App app{
        "isapi-host: an HTTP/1.1 and HTTP/2 front server that loads an extension module and "
        "calls it once per request"};
    app.set_version_flag("--version", std::string("isapi-host ") + CORVANE_VERSION);
    CLI::Option* pConfig = app.set_config("-c,--config", "",
                                          "Read settings from this file (TOML: name = value, "
                                          "names as the long flags); flags given here win");
    // Exactly one file, so a line number in a message can refer to no other.
    pConfig->expected(1);
    // Held here as well as by the app, because its problems and the lines of the settings it took
    // are read after the parse.
    auto pReader = std::make_shared<CConfigReader>(app);
    app.config_formatter(pReader);
    // A name in the file that matches no option is an error rather than silently ignored, so a
    // misspelt setting cannot pass unnoticed.
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.add_flag("-t,--test-config", m_bTestOnly,
                 "Check the settings, the TLS certificate and key, the extension's entry "
                 "points and the temporary folder, then exit 0 when all is well, else 1")
        ->configurable(false);
    bool bPrintTemplate = false;
    app.add_flag("--print-config-template", bPrintTemplate,
                 "Print a configuration file with every setting at its default, commented "
                 "out (those given as flags set), then exit")
        ->configurable(false);

    // Kept as text during the parse and split afterwards, when Label can say whether a bad address
    // came from the file or a flag.
    std::vector<std::string> plainListens;
    std::vector<std::string> tlsListens;
    std::string strStatusListen;
    std::list<SSecondsOption> timeouts;  // CLI11 keeps their addresses
    const auto addSeconds = [&](const char* pszFlag, std::chrono::microseconds& setting,
                                const char* pszHelp) {
        // Starts from the setting's present value, so the help shows it and an absent flag
        // converts back to it. A list never moves its entries as it grows; in a vector, a later
        // time-out could leave CLI11 with a dangling reference.
        SSecondsOption& option =
            timeouts.emplace_back(SSecondsOption{ToSeconds(setting), &setting});
        // PositiveNumber refuses zero, so a time-out cannot be switched off with 0.
        return app.add_option(pszFlag, option.dSeconds, pszHelp)
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
    };
    // One value per flag: without these two calls a vector option would also swallow the arguments
    // after it. No default is captured, because it depends on whether --listen-tls was given.
    app.add_option("--listen", plainListens,
                   std::string("Address and port to serve HTTP on (ADDR:PORT), repeatable; "
                               "default ") +
                       kDefaultListen + " when no --listen-tls is given either")
        ->type_size(1)
        ->allow_extra_args(false);
    app.add_option("--listen-tls", tlsListens,
                   "Address and port to serve HTTPS on (ADDR:PORT), repeatable; needs "
                   "--tls-cert and --tls-key")
        ->type_size(1)
        ->allow_extra_args(false);
    app.add_option("--tls-cert", m_settings.strTlsCert,
                   "PEM file with the server's certificate, then any intermediate ones; "
                   "read again on SIGHUP");
    app.add_option("--tls-key", m_settings.strTlsKey,
                   "PEM file with the certificate's private key (no pass phrase); read again "
                   "on SIGHUP");
    addSeconds("--tls-handshake-timeout", m_settings.tlsHandshakeTimeout,
               "Seconds from a TLS client's connect to the end of its handshake");
    app.add_option("--status-listen", strStatusListen,
                   "[ADDR:]PORT for the status page (GET /metrics, Prometheus text format); "
                   "loopback when only a port is given; off by default");
    app.add_option("--extension", m_settings.strExtension,
                   std::string("Extension module to load (default: libcorvane.so beside this "
                               "program, else in ") +
                       kInstalledModuleDir + " from its folder)");
    app.add_option("--threads", m_settings.nThreads,
                   "Worker threads that run extension calls, always kept")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxWorkerThreadsCeiling));
    app.add_option("--max-threads", m_settings.nMaxThreads,
                   "Worker threads at most: more start in place of blocked calls, and for "
                   "requests past --queue (at least --threads)")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxWorkerThreadsCeiling));
    app.add_option("--worker-stack", m_settings.nWorkerStack,
                   "Stack of each worker thread in bytes")
        ->capture_default_str()
        ->check(CLI::Range(kMinWorkerStack, kMaxWorkerStack));
    app.add_option("--io-threads", m_settings.nIoThreads, "Threads that accept and read requests")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    app.add_option("--queue", m_settings.nQueueLimit,
                   "Requests that may wait once --max-threads workers are busy; past it "
                   "clients get 503")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 24));
    app.add_option("--max-connections", m_settings.nMaxConnections,
                   "Open client connections; past it new clients get 503")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 24));
    app.add_option("--access-log", m_settings.strAccessLog,
                   "Access log file in Combined Log Format, - for standard output, "
                   "'' for none")
        ->capture_default_str();
    app.add_option("--error-log", m_settings.strErrorLog,
                   "Error log file: one line per failure with its time, cause and errno text, "
                   "repeats folded to one line a second; - or '' for standard error")
        ->capture_default_str();
    app.add_option("--max-request-line", m_settings.nMaxRequestLine,
                   "Longest request line in bytes; longer gets 414")
        ->capture_default_str()
        ->check(CLI::Range(size_t{16}, size_t{1} << 20));
    app.add_option("--max-header", m_settings.nMaxHeaderBlock,
                   "Largest header block in bytes after the request line; larger gets 431")
        ->capture_default_str()
        ->check(CLI::Range(size_t{64}, size_t{1} << 22));
    app.add_option("--max-body", m_settings.nMaxBody,
                   "Largest request body in bytes; larger gets 413")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{0}, kMaxBodyCeiling));
    addSeconds("--header-timeout", m_settings.headerTimeout,
               "Seconds to receive a whole header block");
    addSeconds("--idle-timeout", m_settings.idleTimeout,
               "Seconds a kept-alive connection may wait for its next request");
    addSeconds("--read-timeout", m_settings.readTimeout,
               "Seconds to wait for more body bytes from a client");
    addSeconds("--write-timeout", m_settings.writeTimeout,
               "Seconds to wait for a client to take response bytes");
    addSeconds("--stop-timeout", m_settings.stopTimeout,
               "Seconds a stop waits for requests in flight");

    app.add_option("--temp-dir", m_settings.strTempDir,
                   "Folder for the unlinked files that hold request bodies and responses "
                   "past their memory bounds (default: the system's temporary folder)");
    // The bounds are spelled as uint64_t because Range takes its type from them, and a plain 1 <<
    // 50 would overflow an int.
    app.add_option("--max-response-spill", m_settings.nMaxResponseSpill,
                   "Bytes of a response that may wait for one slow client, in memory and "
                   "file; past it the extension's writes wait for the client")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 50));
    app.add_option("--body-memory", m_settings.nBodyMemory,
                   "Request body bytes held in memory by all connections together; "
                   "past it bodies go to files")
        ->capture_default_str()
        ->check(CLI::Range(size_t{0}, size_t{1} << 40));
    app.add_option("--response-memory", m_settings.nResponseMemory,
                   "Response bytes waiting for clients held in memory by all connections "
                   "together; past it responses go to files")
        ->capture_default_str()
        ->check(CLI::Range(size_t{0}, size_t{1} << 40));

    // Parsed as text and turned into the enum later. IsMember compares exactly, so "Windows" is
    // refused and just the two listed words get through.
    std::string strPresentation = "raw";
    app.add_option("--presentation", strPresentation,
                   "How requests reach the extension: raw (the path as sent, a chunked upload "
                   "as a counted body) or windows (as the Windows web server: the path "
                   "percent-decoded, UNENCODED_URL as sent, a chunked upload of unknown length)")
        ->capture_default_str()
        ->check(CLI::IsMember({"raw", "windows"}));
    app.add_flag("--http2-prior-knowledge", m_settings.bHttp2PriorKnowledge,
                 "Plain listeners also serve HTTP/2 to clients that start with its preface "
                 "(prior knowledge, as curl --http2-prior-knowledge); HTTPS offers HTTP/2 "
                 "through ALPN always")
        ->capture_default_str();
    app.add_option("--http2-max-streams", m_settings.nHttp2MaxStreams,
                   "HTTP/2 streams one connection may have open at once, each with its own "
                   "extension call (SETTINGS_MAX_CONCURRENT_STREAMS)")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxHttp2MaxStreams));

    // CLI11 also throws for --help and --version, with exit code 0, so not everything caught here
    // is a failure.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The parse may have thrown before it stored the flag, so the raw arguments are searched
        // for it; the exit code depends on it.
        if (!m_bTestOnly) {
            for (int i = 1; i < argc; ++i) {
                const std::string strArg = argv[i];
                m_bTestOnly = m_bTestOnly || strArg == "-t" || strArg == "--test-config";
            }
        }
        const int nFailed = m_bTestOnly ? 1 : 2;
        m_strConfigFile = pConfig->empty() ? "" : pConfig->results().front();
        // The reader's own findings come first: there can be several, each with its line, where
        // the exception carries one message.
        if (!pReader->Problems().empty()) {
            for (const SConfigProblem& problem : pReader->Problems()) {
                err << "isapi-host: " << Place(m_strConfigFile, problem.nLine) << ": "
                    << problem.strText << "\n";
            }
            return nFailed;
        }
        // Asks for a file name too, since the message has to name the file that could not be read.
        if (dynamic_cast<const CLI::FileError*>(&e) != nullptr && !m_strConfigFile.empty()) {
            err << "isapi-host: cannot read the configuration file " << m_strConfigFile << "\n";
            return nFailed;
        }
        const std::string strFromFile =
            FileValueError(app, e.what(), pReader->TakenSettings(), m_strConfigFile);
        if (!strFromFile.empty()) {
            err << "isapi-host: " << strFromFile << "\n";
            return nFailed;
        }
        // Gives a failed check the promised exit code 1 instead of CLI11's own number. Help and
        // version have code 0 and pass on to app.exit.
        if (m_bTestOnly && e.get_exit_code() != 0) {
            err << "isapi-host: " << e.what() << "\n";
            return 1;
        }
        // Prints help or version to out and errors to err, and returns CLI11's code rather than
        // nFailed.
        return app.exit(e, out, err);
    }
    // Both members must be set before the checks below, which build their messages with Label.
    m_strConfigFile = pConfig->empty() ? "" : pConfig->results().front();
    m_fileLines = pReader->TakenSettings();
    for (const SSecondsOption& option : timeouts) {
        *option.pSetting = FromSeconds(option.dSeconds);
    }
    // Comes before the checks between settings, so a template can be printed with --listen-tls but
    // no certificate yet. A value out of range has already failed in the parse.
    if (bPrintTemplate) {
        out << ConfigTemplate(app);
        return 0;
    }
    const int nFailed = m_bTestOnly ? 1 : 2;
    m_settings.ePresentation =
        strPresentation == "windows" ? EPresentation::Windows : EPresentation::Raw;
    // The default applies only when no listener at all was asked for, so a host given just
    // --listen-tls opens no plain port.
    if (plainListens.empty() && tlsListens.empty()) {
        plainListens.push_back(kDefaultListen);
    }
    for (const auto* pList : {&plainListens, &tlsListens}) {
        // The two lists are told apart by address, not content. Plain listeners therefore come
        // first in the settings, then the TLS ones.
        const bool bTls = pList == &tlsListens;
        for (const std::string& strListen : *pList) {
            SListenAddress listen;
            listen.bTls = bTls;
            if (!SplitListen(strListen, listen.strAddress, listen.nPort)) {
                err << "isapi-host: " << Label(bTls ? "listen-tls" : "listen")
                    << " wants ADDR:PORT, got '" << strListen << "'\n";
                return nFailed;
            }
            m_settings.listeners.push_back(listen);
        }
    }
    // True when either file is named, so a lone key without a TLS listener is caught below as
    // well.
    const bool bCertGiven = !m_settings.strTlsCert.empty() || !m_settings.strTlsKey.empty();
    if (!tlsListens.empty() && (m_settings.strTlsCert.empty() || m_settings.strTlsKey.empty())) {
        err << "isapi-host: " << Label("listen-tls")
            << " needs --tls-cert FILE and --tls-key FILE\n";
        return nFailed;
    }
    // A certificate without a TLS listener is refused, as the host would otherwise serve plain
    // HTTP to someone who expects HTTPS.
    if (tlsListens.empty() && bCertGiven) {
        // Blames the key only when it was given alone; with both present the message names
        // tls-cert.
        err << "isapi-host: " << Label(m_settings.strTlsCert.empty() ? "tls-key" : "tls-cert")
            << " serves --listen-tls, which is not given\n";
        return nFailed;
    }
    // No text means the status page stays off, so there is nothing to split.
    if (!strStatusListen.empty() &&
        !SplitStatusListen(strStatusListen, m_settings.strStatusAddress, m_settings.nStatusPort)) {
        err << "isapi-host: " << Label("status-listen") << " wants [ADDR:]PORT, got '"
            << strStatusListen << "'\n";
        return nFailed;
    }
    return std::nullopt;
}

}  // namespace host
