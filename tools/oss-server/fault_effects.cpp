// Applying a scripted fault to a request and to its answer.
#include "fault_effects.h"


#include "answers.h"
#include "wire/decimal.h"

namespace vrel::server {

// Only describes the fault; sendAnswer later carries out the delivery part.
FaultEffect effectOf(const FaultRule &fault, const Request &req) {
    FaultEffect e;
    switch (fault.action) {
    case FaultRule::Action::Status: {
        // An empty code or message falls back to the reason phrase, so a bare 503 gives "Service
        // Unavailable" for both.
        std::string code = fault.code.empty() ? std::string(reasonPhrase(fault.status)) : fault.code;
        std::string message = fault.message.empty() ? std::string(reasonPhrase(fault.status)) : fault.message;
        e.instead = errorAnswer(req, fault.status, code, message);
        break;
    }
    case FaultRule::Action::Reset:
        if (fault.midBody) {
            e.delivery.mid = Delivery::Mid::Reset;
        } else {
            // An empty answer that only carries the flag: sendAnswer resets the connection before
            // it builds a head.
            e.instead = Response{};
            e.instead->delivery.resetBefore = true;
        }
        break;
    case FaultRule::Action::Stall:
        if (fault.midBody) {
            // Half the body goes out, then the pause, then the rest; the answer is complete in the
            // end.
            e.delivery.mid = Delivery::Mid::Stall;
            e.delivery.stallMidMs = fault.ms;
        } else {
            e.delivery.stallBeforeMs = fault.ms;
        }
        break;
    // The head promises the full length but half is sent: of 100 bytes, 50 arrive before the cut.
    case FaultRule::Action::ShortBody: e.delivery.mid = Delivery::Mid::Short; break;
    case FaultRule::Action::IgnoreRange: e.ignoreRange = true; break;
    case FaultRule::Action::ExtraEntries: e.extraEntries = fault.extra; break;
    // These two need the finished answer, so spoilAnswer handles them.
    case FaultRule::Action::MalformedXml:
    case FaultRule::Action::BadCrc: break;
    }
    return e;
}

void spoilAnswer(const FaultRule &fault, Response &answer) {
    if (fault.action == FaultRule::Action::MalformedXml && !answer.text.empty() && answer.text[0] == '<')
        answer.text = answer.text.substr(0, answer.text.size() / 2) + "</Mismatched><<&";
    if (fault.action == FaultRule::Action::BadCrc) {
        for (auto &[n, v] : answer.headers) {
            if (n != "x-oss-hash-crc64ecma") continue;
            uint64_t crc = 0;
            vrel::wire::parseDecimal(v, crc);
            // XOR with a nonzero constant always changes the number: a low byte of 0x0f becomes
            // 0x55.
            v = std::to_string(crc ^ 0x5a5a5a5a5a5a5a5aull);
        }
    }
}

}  // namespace vrel::server
