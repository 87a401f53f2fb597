// What a scripted fault does to one request of the object service: answer in place of
// the operation, change how the answer is delivered, change how the operation works, or
// spoil the finished answer.
#ifndef VREL_OSS_SERVER_FAULT_EFFECTS_H
#define VREL_OSS_SERVER_FAULT_EFFECTS_H

#include <optional>

#include "control.h"
#include "http.h"

namespace vrel::server {

struct FaultEffect {
    std::optional<Response> instead;   // answered without doing the operation
    Delivery delivery;
    bool ignoreRange = false;
    int extraEntries = 0;
};

FaultEffect effectOf(const FaultRule &fault, const Request &req);

// The faults that act on the finished answer: malformed XML and a wrong CRC-64.
void spoilAnswer(const FaultRule &fault, Response &answer);

}  // namespace vrel::server

#endif
