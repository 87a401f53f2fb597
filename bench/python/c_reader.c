/* The C side of bench/python: one file system from the OSS_* environment, then for each
 * line on standard input one read of KEY (open, one vrelRead of LENGTH bytes into the
 * same buffer, close), answered with its time in seconds on standard output.
 * usage: c_reader KEY LENGTH */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vrel.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc != 3) { fprintf(stderr, "usage: c_reader KEY LENGTH\n"); return 2; }
    const char *key = argv[1];
    uint32_t length = (uint32_t)strtoul(argv[2], NULL, 10);
    OssFileSystem *fs = vrelCreateTokenOSSFS(getenv("OSS_ENDPOINT"), getenv("OSS_ACCESS_KEY_ID"),
                                             getenv("OSS_ACCESS_KEY_SECRET"), NULL, getenv("OSS_BUCKET"));
    char *buffer = malloc(length);
    if (fs == NULL || buffer == NULL) { fprintf(stderr, "c_reader: %s\n", vrelGetLastError()); return 1; }
    memset(buffer, 0, length);
    char line[16];
    while (fgets(line, sizeof line, stdin) != NULL) {
        double start = now();
        OssFile *file = vrelOpenFileEx(fs, key, 0, 0);
        int32_t got = file ? vrelRead(file, buffer, length) : -1;
        if (file) vrelCloseFile(file);
        double seconds = now() - start;
        if (got != (int32_t)length) { fprintf(stderr, "c_reader: read %d: %s\n", got, vrelGetLastError()); return 1; }
        printf("%.9f\n", seconds);
        fflush(stdout);
    }
    free(buffer);
    vrelCloseFS(fs);
    return 0;
}
