/* Preloaded into the CRC-64 tests on 64-bit ARM: hides the carry-less multiply (PMULL)
   capability bit from the program, so the run checks the table path is chosen and right. */
#define _GNU_SOURCE
#include <asm/hwcap.h>
#include <dlfcn.h>
#include <sys/auxv.h>

unsigned long getauxval(unsigned long type) {
    static unsigned long (*real)(unsigned long);
    if (!real) real = (unsigned long (*)(unsigned long))dlsym(RTLD_NEXT, "getauxval");
    unsigned long value = real(type);
    return type == AT_HWCAP ? value & ~(unsigned long)HWCAP_PMULL : value;
}
