// The code and words of an exchange that did not complete: a callback short of memory,
// an answer or header block past its cap, a body longer than its range, a stall, a TLS
// refusal (tls.h) or another libcurl failure.
#include "http/transfer.h"

#include <utility>

#include "http/tls.h"

namespace vrel::http {

void fail(HttpResponse &resp, int code, std::string words) {
    resp.code = code;
    resp.reason = std::move(words);
}

void mapCurlError(CURLcode rc, const char *errbuf, HttpResponse &resp) {
    std::string detail = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            fail(resp, kConnectFailed, "Could not connect to the service: " + detail);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            fail(resp, kTimedOut, "The request timed out: " + detail);
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            fail(resp, kResolveFailed, "Could not resolve the service's host name: " + detail);
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_READ_ERROR:
            fail(resp, kBrokenExchange, "The connection broke during the exchange: " + detail);
            break;
        case CURLE_URL_MALFORMAT:
            fail(resp, kInvalidArgument, "The request address is not valid: " + detail);
            break;
        default:
            fail(resp, kInternal, "Transport failure: " + detail);
            break;
    }
}

bool mapFailure(CURLcode rc, const Transfer &t, const char *errbuf, HttpResponse &resp) {
    if (t.callbackFailed) {
        fail(resp, kInternal, "Transport failure: out of memory");
        return true;
    }
    static_assert(kTextAnswerCap == 8 * 1024 * 1024 && kErrorAnswerCap == 64 * 1024, "the texts below name the caps");
    if (t.overCap) {
        bool error = !vrel_is_success(static_cast<int>(t.status));
        fail(resp, kMalformedAnswer,
             error ? "The service's error answer is larger than the 64 KiB the layer reads"
                   : "The service's answer is larger than the 8 MiB the layer reads");
        return true;
    }
    // libcurl refuses a single header line past its own limit as if memory ran out.
    bool refusedHeader = rc == CURLE_OUT_OF_MEMORY && t.sawStatusLine && !t.windowSet;
    if (t.headersOverCap || refusedHeader) {
        fail(resp, kMalformedAnswer, "The service's answer headers are larger than the layer reads");
        return true;
    }
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedEarly)) return false;
    if (t.overlong) fail(resp, kBrokenExchange, "The service sent more bytes than the range asked for");
    else if (t.stalled)
        fail(resp, kTimedOut, "The transfer stalled: less than 1 KiB/s for " + std::to_string(t.stallMs) + " ms");
    else if (!describeTlsFailure(t.handle, rc, errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc), resp))
        mapCurlError(rc, errbuf, resp);
    return true;
}

}  // namespace vrel::http
