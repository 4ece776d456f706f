/* Uses only the public header and the shared library: allocate Environments,
 * set and read modes, open a missing and a foreign file, free everything. */
#include <stdio.h>
#include <string.h>

#include "tnlio.h"

/* A plain C program that counts failed checks instead of stopping at the first. Each failure is
   printed with its file, line and condition text, and the exit status is 1 if any check failed.
   The optional first argument names the directory for the missing and foreign test files and
   defaults to the current directory. Only the foreign file is created and removed again. */
static int failures = 0;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

int main(int argc, char** argv) {
    char missing[600], foreign[600];
    const char* dir = argc > 1 ? argv[1] : ".";
    snprintf(missing, sizeof missing, "%s/no-such-file.dat", dir);
    snprintf(foreign, sizeof foreign, "%s/foreign.dat", dir);
    FILE* out = fopen(foreign, "wb");
    CHECK(out != NULL);
    if (out) {
        fputs("not a data file at all", out);
        fclose(out);
    }

    /* ZDK_open without any Environment allocated fails with ZD_NO_FILE. */
    CHECK(ZDK_open(missing) == ZD_NO_FILE); /* no Environment yet */

    ZDEnv* a = ZDK_AllocEnv();
    ZDEnv* b = ZDK_AllocEnv();
    CHECK(a != NULL && b != NULL);
    /* Environment ids and the connection count start from 1 and grow with each allocation. */
    CHECK(ZDGetEnvId(a) == 1 && ZDGetEnvId(b) == 2);
    CHECK(GetNumConnections() == 2);
    CHECK(ZDGetEnvMode(a, 10) == 8200000);
    CHECK(ZDSetEnvMode(a, 3, 9) == 0);
    CHECK(ZDGetEnvMode(a, 3) == 9);
    /* Once mode 3 holds 9, a request to set it to 8 is refused with -5 and the stored 9 is kept. */
    CHECK(ZDSetEnvMode(a, 3, 8) == -5);
    /* Mode 6 holds a string pointer passed through intptr_t in the int64 mode value. Reading it
       back gives the same string. */
    CHECK(ZDSetEnvMode(a, 6, (int64_t)(intptr_t) "/data/dir") == 0);
    CHECK(strcmp((const char*)(intptr_t)ZDGetEnvMode(a, 6), "/data/dir") == 0);

    int32_t err = -1;
    CHECK(ZDK_OpenExt(a, missing, NULL, 0, 0, &err) == ZD_NO_FILE);
    CHECK(err == 33);
    err = -1;
    CHECK(ZDK_OpenExt(b, foreign, NULL, 0, 0, &err) == ZD_NO_FILE);
    CHECK(err == 5);
    /* Failed opens leave no file counted as open. */
    CHECK(GetNumOpenFiles() == 0);

    /* A null or ZD_NO_FILE handle reports error 2 with its message. Closing ZD_NO_FILE returns 0,
       and a read through a null handle returns -1. */
    CHECK(ZDK_geterrno(NULL) == 2);
    CHECK(strcmp(ZDK_strerr(NULL), "Bad file handle number") == 0);
    CHECK(ZDK_close(ZD_NO_FILE) == 0);
    CHECK(ZDK_read(NULL, NULL, 0, 1) == -1);

    ZDK_DeAllocEnv(a);
    ZDK_DeAllocEnv(b);
    CHECK(GetNumConnections() == 0);
    ZDEnv* c = ZDK_AllocEnv();
    CHECK(ZDGetEnvId(c) == 1); /* counters reset with the last Environment */
    ZDK_DeAllocEnv(c);
    remove(foreign);
    if (failures == 0) printf("public API checks passed\n");
    return failures == 0 ? 0 : 1;
}
