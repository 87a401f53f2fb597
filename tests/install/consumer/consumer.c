/* A C program built only against the installed header and library: uses settings,
 * exported data and a buffer round trip through the container, with no service.
 * Exits 0 when every check holds, otherwise prints what failed. */
#include <stdio.h>
#include <string.h>
#include <vrel.h>

static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "consumer: check failed: %s\n", #cond);   \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    /* The setting is shared data of the library: the program sees the library's copy. */
    CHECK(vrelSetRetryTimes(5) == 3);
    CHECK(VREL_RETRY_SIZE == 5);
    CHECK(vrelSetRetryTimes(3) == 5);
    CHECK(VREL_FS_MANAGER[0] == &OSS_FS_MANAGER);

    VrelBuffer *plain = vrelBufferNew();
    CHECK(plain != NULL && plain->len == 0 && plain->capacity == 8192);
    if (!plain) return 1;
    static const char line[] = "the same line, over and over, compresses well\n";
    for (int i = 0; i < 400; ++i) vrelBufferAppend(plain, line, (uint32_t)(sizeof line - 1));
    CHECK(plain->len == 400 * (sizeof line - 1));

    VrelBuffer *packed = vrelBufferCompress(plain, VREL_COMPRESS_ZSTD, 3);
    CHECK(packed != NULL);
    if (packed) {
        CHECK(packed->len > 8 && packed->len < plain->len);
        CHECK(packed->data[0] == 0xD0 && packed->data[1] == 0xCF && packed->data[2] == 1 &&
              packed->data[3] == VREL_COMPRESS_ZSTD);
        uint32_t stated = (uint32_t)packed->data[4] | (uint32_t)packed->data[5] << 8 |
                          (uint32_t)packed->data[6] << 16 | (uint32_t)packed->data[7] << 24;
        CHECK(stated == plain->len);
        VrelBuffer *back = vrelBufferDecompress(packed, NULL);
        CHECK(back != NULL);
        if (back) {
            CHECK(back->len == plain->len && memcmp(back->data, plain->data, plain->len) == 0);
            vrelBufferFree(back);
        }
        vrelBufferFree(packed);
    }
    vrelBufferFree(plain);

    vrelSetError("consumer %d", 42);
    CHECK(strcmp(vrelGetLastError(), "consumer 42") == 0);
    CHECK(vrelResetError()[0] == '\0');
    return failures ? 1 : 0;
}
