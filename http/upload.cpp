// A request's body streamed to libcurl from the caller's pieces (or one run of bytes),
// never copied whole, with the CRC-64 of the bytes sent; rewound and skipped forward when
// libcurl resends the request on a fresh connection.
#include "http/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wire/crc64.h"

namespace vrel::http {

size_t onUpload(char *dest, size_t size, size_t count, void *user) noexcept {
    auto *t = static_cast<Transfer *>(user);
    size_t room = size * count;
    size_t done = 0;
    const HttpRequest &r = *t->req;
    if (r.bodyList) {
        while (done < room && t->upNode != r.bodyList) {
            auto *buf = reinterpret_cast<const aos_buf_t *>(t->upNode);
            uint64_t len = buf->last >= buf->pos ? static_cast<uint64_t>(buf->last - buf->pos) : 0;
            if (t->upOffset >= len) {
                t->upNode = t->upNode->next;
                t->upOffset = 0;
                continue;
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(len - t->upOffset, room - done));
            std::memcpy(dest + done, buf->pos + t->upOffset, take);
            t->upCrc = wire::crc64(t->upCrc, dest + done, take);
            t->upOffset += take;
            done += take;
        }
    } else if (r.bodyData) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(r.bodySize - t->upOffset, room));
        std::memcpy(dest, r.bodyData + t->upOffset, take);
        t->upCrc = wire::crc64(t->upCrc, dest, take);
        t->upOffset += take;
        done = take;
    }
    return done;
}

void rewindUpload(Transfer &t) noexcept {
    t.upNode = t.req->bodyList ? t.req->bodyList->next : nullptr;
    t.upOffset = 0;
    t.upCrc = 0;
}

// curl rewinds an upload when it resends the request on a fresh connection.
int onSeek(void *user, curl_off_t offset, int origin) noexcept {
    auto *t = static_cast<Transfer *>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    rewindUpload(*t);
    char scratch[16384];
    uint64_t skip = static_cast<uint64_t>(offset);
    while (skip > 0) {
        size_t got = onUpload(scratch, 1, static_cast<size_t>(std::min<uint64_t>(skip, sizeof scratch)), t);
        if (got == 0) return CURL_SEEKFUNC_FAIL;
        skip -= got;
    }
    return CURL_SEEKFUNC_OK;
}

}  // namespace vrel::http
