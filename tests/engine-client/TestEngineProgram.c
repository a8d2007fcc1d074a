/* A stand-in engine program for the updater tests: carries a version section, notes each start in a
 * file beside itself (PROGRAM.started, one line per start), and writes the readiness byte. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((section(".qm_version"), used)) static const char kVersion[] = QM_TEST_ENGINE_VERSION;

int main(int argc, char** argv)
{
    char path[4096];
    const char* ready = getenv("TVDOWNLOAD_READY_FD");
    snprintf(path, sizeof(path), "%s.started", argv[0]);
    FILE* note = fopen(path, "a");
    if (note) {
        fprintf(note, "%d %s\n", argc, kVersion);
        fclose(note);
    }
    if (ready && write(atoi(ready), "x", 1) != 1)
        return 1;
    return 0;
}
