/*
 * quickstart.c: write a file, read it back, list a prefix and copy it with libvrel.
 *
 * The connection comes from the environment (the library itself reads none):
 *   OSS_ENDPOINT, OSS_BUCKET, OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET and, for
 *   temporary keys, OSS_SESSION_TOKEN. The program works under the prefix given as its
 *   first argument (default "quickstart/") and removes what it made.
 *
 * Build:  cc quickstart.c $(pkg-config --cflags --libs vrel) -o quickstart
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vrel.h>

#define WRITE_FLAGS 0x201 /* O_WRONLY | O_TRUNC */

static const char *need(const char *name) {
    const char *value = getenv(name);
    if (value == NULL || *value == '\0') {
        fprintf(stderr, "quickstart: set %s\n", name);
        exit(2);
    }
    return value;
}

static void progress(int32_t percent, int32_t total) {
    printf("  copied %d%% of %d objects\n", percent, total);
}

int main(int argc, char **argv) {
    const char *prefix = argc > 1 ? argv[1] : "quickstart/";
    const char *token = getenv("OSS_SESSION_TOKEN");
    char key[512], copy_prefix[512];
    const char text[] = "hello from libvrel\n";
    char back[64];
    int failed = 0;

    OssFileSystem *fs = vrelCreateTokenOSSFS(need("OSS_ENDPOINT"), need("OSS_ACCESS_KEY_ID"),
                                             need("OSS_ACCESS_KEY_SECRET"),
                                             token && *token ? token : NULL, need("OSS_BUCKET"));
    if (fs == NULL) {
        fprintf(stderr, "quickstart: open: %s\n", vrelGetLastError());
        return 1;
    }

    /* Write: bytes collect in memory and are stored, compressed, when the file closes. */
    snprintf(key, sizeof key, "%shello.txt", prefix);
    vrelSetCompressType(fs, VREL_COMPRESS_ZSTD, 3);
    OssFile *out = vrelOpenFileEx(fs, key, WRITE_FLAGS, 0);
    if (out == NULL || vrelWrite(out, text, sizeof text - 1) < 0 || vrelCloseFile(out) != 0) {
        fprintf(stderr, "quickstart: write %s: %s\n", key, vrelGetLastError());
        vrelCloseFS(fs);
        return 1;
    }
    vrelSetCompressType(fs, VREL_COMPRESS_NONE, 0);
    printf("wrote %s\n", key);

    /* Read: a compressed file comes back whole in one read whose capacity holds it. */
    OssFile *in = vrelOpenFileEx(fs, key, 0, 1);
    int32_t got = in ? vrelRead(in, back, sizeof back) : -1;
    if (in) vrelCloseFile(in);
    if (got != (int32_t)(sizeof text - 1) || memcmp(back, text, sizeof text - 1) != 0) {
        fprintf(stderr, "quickstart: read %s: got %d bytes: %s\n", key, got, vrelGetLastError());
        failed = 1;
    } else {
        printf("read back %d bytes: %.*s", got, got, back);
    }

    /* List: one record per object under the prefix; sizes are stored sizes. */
    int32_t count = 0;
    VrelFileInfo *list = vrelListDirectory(fs, prefix, &count);
    if (list == NULL && vrelGetLastError()[0] != '\0') {
        fprintf(stderr, "quickstart: list %s: %s\n", prefix, vrelGetLastError());
        failed = 1;
    }
    for (int32_t i = 0; i < count; ++i) printf("  %8d  %s\n", list[i].size, list[i].name);
    vrelFreeFileInfo(list, count);
    if (count != 1) failed = 1;

    /* Copy the prefix inside the service, here to a prefix below it: the listing is
     * taken before the first copy, so each object is copied once. */
    snprintf(copy_prefix, sizeof copy_prefix, "%scopy/", prefix);
    if (vrelCopy(fs, prefix, fs, copy_prefix, progress) != 0) {
        fprintf(stderr, "quickstart: copy: %s\n", vrelGetLastError());
        failed = 1;
    }
    int32_t copies = 0;
    vrelObjectSize(fs, copy_prefix, &copies);
    printf("%d object(s) under %s\n", copies, copy_prefix);
    if (copies != 1) failed = 1;

    /* Clean up everything under the prefix. */
    if (vrelDelete(fs, prefix, 1) != 0) {
        fprintf(stderr, "quickstart: delete: %s\n", vrelGetLastError());
        failed = 1;
    }
    vrelCloseFS(fs);
    printf(failed ? "quickstart: FAILED\n" : "quickstart: done\n");
    return failed;
}
