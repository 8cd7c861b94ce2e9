// isapi-host: loads an extension module and serves HTTP/1.1 clients through it.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "AccessLog.h"
#include "ConfigCheck.h"
#include "ErrorLog.h"
#include "HostOptions.h"
#include "HostServer.h"
#include "InheritedSockets.h"
#include "ModuleLoader.h"
#include "TempFile.h"

namespace {

// How long the start-up probe of the back end waits before it warns.
inline constexpr int kBackendProbeTimeoutMs = 300;
inline constexpr const char* kBackendProbeHost = "127.0.0.1";
inline constexpr unsigned short kBackendProbePort = 8080;

// glibc gives each thread that allocates an arena of its own, each reserving
// 64 MiB of address space: with a pool of workers that alone would use up an
// address-space limit (ulimit -v) long before memory runs short. A few arenas
// still spread the I/O threads' and workers' allocations.
constexpr int kMallocArenaMax = 4;

// The operator's MALLOC_ARENA_MAX wins.
void BoundMallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
        ::mallopt(M_ARENA_MAX, kMallocArenaMax);
    }
}

// Only a hint for the operator: the extension decides what a back end is.
bool BackendAnswers() {
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kBackendProbePort);
    ::inet_pton(AF_INET, kBackendProbeHost, &address.sin_addr);
    bool bAnswers = false;
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        bAnswers = true;
    } else if (errno == EINPROGRESS) {
        pollfd pfd{nFd, POLLOUT, 0};
        int nError = 0;
        socklen_t nLength = sizeof nError;
        bAnswers = ::poll(&pfd, 1, kBackendProbeTimeoutMs) == 1 &&
                   ::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) == 0 && nError == 0;
    }
    ::close(nFd);
    return bAnswers;
}

// ADDR:PORT as a URL writes it, IPv6 addresses in brackets.
std::string Authority(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string strAddress = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + strAddress + "]" : strAddress) + ":" +
           std::to_string(endpoint.port());
}

// A rotation's SIGUSR1 or a reload's SIGHUP before the server
// takes it, or after the server has put back the default action, must not end
// the process.
void IgnoreServerSignals() {
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

// What serves, and with what, for the operator.
void PrintStartup(const host::SHostSettings& settings, host::CHostServer& server) {
    const host::CModuleLoader& module = server.Module();
    for (const auto& listening : server.Endpoints()) {
        std::cout << "isapi-host: listening on " << (listening.bTls ? "https" : "http") << "://"
                  << Authority(listening.endpoint) << "/\n";
    }
    if (boost::asio::ip::tcp::endpoint status; server.StatusEndpoint(status)) {
        std::cout << "isapi-host: status page on http://" << Authority(status) << "/metrics\n";
    }
    std::cout << "isapi-host: extension " << settings.strExtension << ", version "
              << (module.Version() >> 16) << "." << (module.Version() & 0xFFFF) << ", \""
              << module.Description() << "\"\n"
              << "isapi-host: " << settings.nThreads << " worker threads, up to "
              << std::max(settings.nMaxThreads, settings.nThreads) << " when busy ("
              << server.Pool().Pollers() << " polling), " << settings.nIoThreads
              << " I/O threads\n";
    if (settings.ePresentation == host::EPresentation::Windows) {
        std::cout << "isapi-host: requests presented as the Windows web server does (paths "
                     "decoded, chunked uploads of unknown length)\n";
    }
}

// Trouble the server would meet only later, told at once.
void WarnAboutSurroundings(host::CHostServer& server) {
    if (host::CTempFile probe; !probe.Open(server.TempFolder())) {
        std::cout << "isapi-host: warning: cannot create temporary files in " << server.TempFolder()
                  << "; bodies and responses past their memory bounds will fail\n";
    }
    if (!BackendAnswers()) {
        std::cout << "isapi-host: warning: nothing answers on " << kBackendProbeHost << ":"
                  << kBackendProbePort << "\n";
    }
    if (const std::string strProblem = host::CConfigCheck::LogFolderProblem(host::kModuleLogDir);
        !strProblem.empty()) {
        std::cout << "isapi-host: warning: " << strProblem << "\n";
    }
}

// The settings as the start read them, for a reload: the same flags, the file
// as it is now. Faults go to standard error.
bool ReadSettings(int argc, char** argv, host::SHostSettings& settings) {
    host::CHostOptions options;
    std::ostringstream out;
    if (options.Parse(argc, argv, out, std::cerr)) {
        return false;
    }
    settings = options.Settings();
    if (settings.strExtension.empty()) {
        settings.strExtension = host::CModuleLoader::DefaultPath();
    }
    return true;
}

// Serves until stopped; false when the server cannot open. Requests still
// running after the stop time-out end the process here, without waiting.
bool Serve(const host::SHostSettings& settings, std::unique_ptr<host::CModuleLoader> pModule,
           host::CAccessLog& accessLog, host::CInheritedSockets inherited, int argc, char** argv) {
    host::CHostServer server(settings, std::move(pModule), accessLog, std::move(inherited));
    server.SetSettingsSource(
        [argc, argv](host::SHostSettings& next) { return ReadSettings(argc, argv, next); });
    std::string strError;
    if (!server.Open(strError)) {
        std::cerr << "isapi-host: " << strError << "\n";
        return false;
    }
    PrintStartup(settings, server);
    WarnAboutSurroundings(server);
    std::cout.flush();
    if (!server.Run()) {
        std::cerr << "isapi-host: requests still running after the stop time-out; "
                     "exiting without waiting for them\n";
        server.TerminateExtensions();
        std::cout.flush();
        std::_Exit(0);
    }
    return true;
}

// -t: nothing is served; warnings do not fail.
int TestSettings(const host::CHostOptions& options) {
    host::CConfigCheck check(options);
    const bool bOk = check.Run();
    for (const std::string& strWarning : check.Warnings()) {
        std::cerr << "isapi-host: warning: " << strWarning << "\n";
    }
    for (const std::string& strError : check.Errors()) {
        std::cerr << "isapi-host: " << strError << "\n";
    }
    if (!bOk) {
        return 1;
    }
    std::cout << "isapi-host: " << (options.ConfigFile().empty() ? "" : options.ConfigFile() + ": ")
              << "configuration is ok" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that leaves mid-response must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    IgnoreServerSignals();
    BoundMallocArenas();
    // First, while no thread reads the environment it changes.
    std::vector<std::string> inheritWarnings;
    host::CInheritedSockets inherited = host::CInheritedSockets::FromEnvironment(inheritWarnings);
    for (const std::string& strWarning : inheritWarnings) {
        std::cerr << "isapi-host: warning: " << strWarning << "\n";
    }
    try {
        host::CHostOptions options;
        if (const auto nExit = options.Parse(argc, argv)) {
            return *nExit;
        }
        if (options.TestOnly()) {
            return TestSettings(options);
        }
        host::SHostSettings settings = options.Settings();
        if (settings.strExtension.empty()) {
            settings.strExtension = host::CModuleLoader::DefaultPath();
        }
        auto pModule = std::make_unique<host::CModuleLoader>();
        if (!pModule->Load(settings.strExtension)) {
            std::cerr << "isapi-host: " << pModule->Error() << "\n";
            return 1;
        }
        host::CAccessLog accessLog;
        if (!accessLog.Open(settings.strAccessLog)) {
            std::cerr << "isapi-host: cannot open access log " << settings.strAccessLog << "\n";
            return 1;
        }
        if (!host::CErrorLog::Process().Open(settings.strErrorLog)) {
            const int nError = errno;
            std::cerr << "isapi-host: cannot open error log " << settings.strErrorLog << " ("
                      << std::strerror(nError) << ")\n";
            return 1;
        }
        if (!Serve(settings, std::move(pModule), accessLog, std::move(inherited), argc, argv)) {
            return 1;
        }
        // The server unloaded the extension as it ended.
        IgnoreServerSignals();
        std::cout << "isapi-host: stopped" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "isapi-host: " << e.what() << "\n";
        return 1;
    }
}
