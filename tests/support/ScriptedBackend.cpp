#include "ScriptedBackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
constexpr unsigned short kPort = 8080;

size_t ContentLengthOf(const std::string& strHead) {
    std::string strLower(strHead);
    std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const size_t nAt = strLower.find("\r\ncontent-length:");
    if (nAt == std::string::npos) {
        return 0;
    }
    return static_cast<size_t>(std::strtoul(strHead.c_str() + nAt + 17, nullptr, 10));
}
}  // namespace

SBackendStep Send(std::string strBytes) {
    return {SBackendStep::EKind::Send, std::move(strBytes), 0};
}
SBackendStep Pause(int nMilliseconds) {
    return {SBackendStep::EKind::Pause, {}, nMilliseconds};
}
SBackendStep Close() {
    return {SBackendStep::EKind::Close, {}, 0};
}
SBackendStep Reset() {
    return {SBackendStep::EKind::Reset, {}, 0};
}
SBackendStep SkipRequest() {
    return {SBackendStep::EKind::SkipRequest, {}, 0};
}

CScriptedBackend::CScriptedBackend(std::vector<SBackendStep> script) : m_script(std::move(script)) {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOn = 1;
    setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_nListen, 256) != 0) {
        m_strError = std::string("the scripted back end cannot listen on 127.0.0.1:8080 (") +
                     std::strerror(errno) + "); is another program using port 8080?";
        close(m_nListen);
        m_nListen = -1;
        return;
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

CScriptedBackend::~CScriptedBackend() {
    m_bStop = true;
    m_changed.notify_all();
    if (m_nListen >= 0) {
        shutdown(m_nListen, SHUT_RDWR);
    }
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    {
        std::lock_guard lock(m_mutex);
        for (const int nSocket : m_openSockets) {
            shutdown(nSocket, SHUT_RDWR);
        }
    }
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    if (m_nListen >= 0) {
        close(m_nListen);
    }
}

void CScriptedBackend::AcceptLoop() {
    while (!m_bStop) {
        const int nSocket = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (nSocket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard lock(m_mutex);
        const size_t nIndex = m_received.size();
        m_received.emplace_back();
        m_counted.push_back(!m_script.empty() &&
                            m_script.front().eKind == SBackendStep::EKind::SkipRequest);
        m_openSockets.push_back(nSocket);
        m_workers.emplace_back([this, nSocket, nIndex] { Serve(nSocket, nIndex); });
    }
}

bool CScriptedBackend::WaitOrStop(int nMilliseconds) {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(nMilliseconds),
                               [this] { return m_bStop.load(); });
}

void CScriptedBackend::Serve(int nSocket, size_t nIndex) {
    const bool bSkipRequest =
        !m_script.empty() && m_script.front().eKind == SBackendStep::EKind::SkipRequest;
    if (!bSkipRequest) {
        // Read the header block, then as much body as its Content-Length says.
        std::string strData;
        size_t nWanted = std::string::npos;
        char buffer[16384];
        while (strData.size() < nWanted) {
            const ssize_t nRead = recv(nSocket, buffer, sizeof(buffer), 0);
            if (nRead <= 0) {
                break;
            }
            strData.append(buffer, static_cast<size_t>(nRead));
            {
                std::lock_guard lock(m_mutex);
                m_counted[nIndex] = true;
            }
            if (nWanted == std::string::npos) {
                const size_t nEnd = strData.find("\r\n\r\n");
                if (nEnd != std::string::npos) {
                    nWanted = nEnd + 4 + ContentLengthOf(strData.substr(0, nEnd + 2));
                }
            }
        }
        std::lock_guard lock(m_mutex);
        m_received[nIndex] = strData;
    }

    bool bClosed = false;
    for (const SBackendStep& step : m_script) {
        if (bClosed || m_bStop) {
            break;
        }
        switch (step.eKind) {
            case SBackendStep::EKind::Send:
                send(nSocket, step.strBytes.data(), step.strBytes.size(), MSG_NOSIGNAL);
                break;
            case SBackendStep::EKind::Pause:
                WaitOrStop(step.nMilliseconds);
                break;
            case SBackendStep::EKind::Reset: {
                const linger abort{1, 0};
                setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
                bClosed = true;
                break;
            }
            case SBackendStep::EKind::Close:
                bClosed = true;
                break;
            case SBackendStep::EKind::SkipRequest:
                break;
        }
    }
    std::lock_guard lock(m_mutex);
    m_openSockets.erase(std::find(m_openSockets.begin(), m_openSockets.end(), nSocket));
    close(nSocket);
    if (m_counted[nIndex]) {
        ++m_nFinished;
    }
    m_changed.notify_all();
}

std::vector<std::string> CScriptedBackend::Received() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> received;
    for (size_t i = 0; i < m_received.size(); ++i) {
        if (m_counted[i]) {
            received.push_back(m_received[i]);
        }
    }
    return received;
}

std::string CScriptedBackend::LastReceived() const {
    const std::vector<std::string> received = Received();
    return received.empty() ? std::string() : received.back();
}

size_t CScriptedBackend::ConnectionCount() const {
    return Received().size();
}

bool CScriptedBackend::WaitForFinished(size_t nConnections, int nTimeoutMs) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                              [&] { return m_nFinished >= nConnections; });
}
