/*
 * Hands the command line to the loopback tool on the real platform and returns its exit status.
 */
#include "hidloop/hidloop.h"
#include "hidloop/system_platform.h"

int main(int argc, char *argv[]) {
    return trelvan::hidloop::run(trelvan::hidloop::system_platform(), argc, argv);
}
