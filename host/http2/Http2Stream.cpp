/*
 * Carries an extension's HTTP/1.1 answer onto one HTTP/2 stream. Answer runs the bytes through
 * CHttp2ResponseReader, submits the heads to nghttp2 and leaves the body in m_strData, from which
 * nghttp2 pulls: ReadData moves m_nDataOffset past a frame's bytes and AppendData then copies them
 * out. With nothing to send ReadData defers, until ResumeData wakes it. Once m_bAbandoned is set,
 * Answer takes no more bytes.
 */
#include "Http2Stream.h"

// <ostream> first: Boost 1.74's status header prints without including it.
#include <ostream>

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace host {

namespace {

nghttp2_nv Field(const std::string& strName, const std::string& strValue) {
    // nghttp2 copies names and values when a frame is submitted.
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(strName.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(strValue.data())), strName.size(),
            strValue.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

CHttp2Stream::CHttp2Stream(int32_t nId, size_t nMaxHeaderList,
                           nghttp2_data_source_read_callback fnRead)
    : m_nId(nId),
      m_fnRead(fnRead),
      m_pBuilder(std::make_unique<CHttp2RequestBuilder>(nMaxHeaderList)) {}

// Capped at what is outstanding, so the count cannot wrap: with 100 left, asking for 150 returns
// 100 and leaves 0.
size_t CHttp2Stream::TakeUnconsumed(size_t nSize) {
    const size_t nTaken = std::min(nSize, m_nUnconsumed);
    m_nUnconsumed -= nTaken;
    return nTaken;
}

bool CHttp2Stream::Answer(nghttp2_session* pSession, const char* pData, size_t nSize) {
    if (m_bAbandoned) {
        return false;
    }
    if (!m_pReader) {
        // The method must be known by now: an answer to HEAD may give a length that no body
        // follows.
        m_pReader = std::make_unique<CHttp2ResponseReader>(m_request.strMethod == "HEAD");
    }
    // Erasing only once half is read keeps the bytes moved no more than those dropped. It must not
    // fall between ReadData and its AppendData, which looks back from the offset.
    if (m_nDataOffset > 0 && m_nDataOffset >= m_strData.size() / 2) {
        m_strData.erase(0, m_nDataOffset);
        m_nDataOffset = 0;
    }
    std::vector<SResponseHead> heads;
    const bool bRead = m_pReader->Feed(pData, nSize, heads, m_strData);
    // Heads read before a malformed byte still go out, so FailAnswer may find the final one
    // submitted.
    if (!Submit(pSession, heads) || !bRead) {
        return false;
    }
    m_bDataEnd = m_pReader->IsComplete();
    ResumeData(pSession);
    return true;
}

bool CHttp2Stream::FinishAnswer(nghttp2_session* pSession) {
    if (AnswerDone()) {
        return !m_bAbandoned;
    }
    // Without a reader no answer byte ever came, which counts as cut short.
    if (!m_pReader || !m_pReader->Finish()) {
        return false;
    }
    m_bDataEnd = true;
    ResumeData(pSession);
    return true;
}

void CHttp2Stream::FailAnswer(nghttp2_session* pSession) {
    if (m_bAbandoned) {
        return;
    }
    // The status can no longer change, so only a reset tells the client. While heads are queued it
    // is left to HeadSent.
    if (m_bFinalSubmitted) {
        m_bCutOff = true;
        m_strData.clear();
        m_nDataOffset = 0;
        if (m_nHeadsQueued == 0) {
            nghttp2_submit_rst_stream(pSession, NGHTTP2_FLAG_NONE, m_nId, NGHTTP2_INTERNAL_ERROR);
        }
    } else {
        AnswerItself(pSession, 502, {});
    }
    // Set last, because AnswerItself goes through Answer, which refuses an abandoned stream.
    m_bAbandoned = true;
}

void CHttp2Stream::SubmitContinue(nghttp2_session* pSession) {
    SResponseHead head;
    head.nStatus = 100;
    SubmitHead(pSession, head);
}

void CHttp2Stream::HeadSent(nghttp2_session* pSession) {
    // With a 100 and a 200 queued at the cut-off, the count goes 2, 1, 0 and only the second call
    // resets.
    if (m_nHeadsQueued > 0 && --m_nHeadsQueued == 0 && m_bCutOff) {
        nghttp2_submit_rst_stream(pSession, NGHTTP2_FLAG_NONE, m_nId, NGHTTP2_INTERNAL_ERROR);
    }
}

void CHttp2Stream::AnswerItself(nghttp2_session* pSession, unsigned nStatus,
                                const std::string& strFields) {
    namespace http = boost::beast::http;
    const auto reason = http::obsolete_reason(http::int_to_status(nStatus));
    const std::string strStatus =
        std::to_string(nStatus) + " " + std::string(reason.data(), reason.size());
    // The length counts the final line feed: "502 Bad Gateway" is 15 bytes, so 16. Each line in
    // strFields must bring its own CR LF.
    const std::string strAnswer =
        "HTTP/1.1 " + strStatus + "\r\n" + strFields +
        "content-type: text/plain\r\ncontent-length: " + std::to_string(strStatus.size() + 1) +
        "\r\n\r\n" + strStatus + "\n";
    // The old reader may be halfway through an answer or failed; Answer makes a new one.
    m_pReader.reset();
    m_strData.clear();
    m_nDataOffset = 0;
    if (!Answer(pSession, strAnswer.data(), strAnswer.size())) {
        nghttp2_submit_rst_stream(pSession, NGHTTP2_FLAG_NONE, m_nId, NGHTTP2_INTERNAL_ERROR);
    }
    m_bAbandoned = true;
}

bool CHttp2Stream::Submit(nghttp2_session* pSession, const std::vector<SResponseHead>& heads) {
    for (const SResponseHead& head : heads) {
        if (!SubmitHead(pSession, head)) {
            return false;
        }
    }
    return true;
}

bool CHttp2Stream::SubmitHead(nghttp2_session* pSession, const SResponseHead& head) {
    static const std::string strStatusName = ":status";
    const std::string strStatus = std::to_string(head.nStatus);
    std::vector<nghttp2_nv> nva;
    nva.reserve(head.fields.size() + 1);
    nva.push_back(Field(strStatusName, strStatus));
    for (const auto& [strName, strValue] : head.fields) {
        nva.push_back(Field(strName, strValue));
    }
    int nResult = 0;
    if (!head.bFinal) {
        nResult = nghttp2_submit_headers(pSession, NGHTTP2_FLAG_NONE, m_nId, nullptr, nva.data(),
                                         nva.size(), nullptr);
    } else {
        nghttp2_data_provider provider{};
        provider.source.ptr = this;
        provider.read_callback = m_fnRead;
        // Without a provider the HEADERS frame itself ends the stream. With one, nghttp2 keeps
        // this pointer, so the stream must not move or die before its DATA is done.
        nResult = nghttp2_submit_response(pSession, m_nId, nva.data(), nva.size(),
                                          head.bBody ? &provider : nullptr);
        m_bFinalSubmitted = true;
    }
    if (nResult != 0) {
        return false;
    }
    ++m_nHeadsQueued;
    return true;
}

void CHttp2Stream::ResumeData(nghttp2_session* pSession) {
    if (m_bDeferred && (Queued() > 0 || m_bDataEnd)) {
        m_bDeferred = false;
        nghttp2_session_resume_data(pSession, m_nId);
    }
}

ssize_t CHttp2Stream::ReadData(uint8_t* /*pBuffer*/, size_t nLength, uint32_t* pFlags) {
    if (m_bCutOff) {
        m_bDeferred = true;
        return NGHTTP2_ERR_DEFERRED;  // the reset follows the head
    }
    // The frame goes straight from m_strData to the output, not through pBuffer.
    const size_t nTake = std::min(nLength, Queued());
    if (nTake > 0) {
        *pFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
        m_nDataOffset += nTake;
    } else if (!m_bDataEnd) {
        m_strData.clear();
        m_nDataOffset = 0;
        m_bDeferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    // The end goes with the last bytes if already known: 20000 bytes in frames of 16384 leave as
    // 16384, then 3616 with the flag.
    if (Queued() == 0 && m_bDataEnd) {
        *pFlags |= NGHTTP2_DATA_FLAG_EOF;
    }
    if (nTake == 0) {
        m_strData.clear();  // the end alone: nghttp2 frames it itself
        m_nDataOffset = 0;
    }
    return static_cast<ssize_t>(nTake);
}

void CHttp2Stream::AppendData(std::string& strOut, const uint8_t* pHeader, size_t nLength) {
    // No padding is asked for: the header, then the bytes ReadData counted,
    // the last ones it passed over.
    constexpr size_t kFrameHeader = 9;
    strOut.append(reinterpret_cast<const char*>(pHeader), kFrameHeader);
    // In that case the second frame has offset 20000 and length 3616, so it copies from 16384.
    strOut.append(m_strData, m_nDataOffset - nLength, nLength);
    if (Queued() == 0) {
        m_strData.clear();
        m_nDataOffset = 0;
    }
}

}  // namespace host
