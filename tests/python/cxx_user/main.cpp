// Runs an image until its first "erase time" line and prints what it found.
#include <cstdio>
#include <regex>

#include "gpio.h"
#include "scenario/session.h"
#include "trelvan/sim/board.h"

// Runs the image named by the one argument in a scenario session until the serial regex matches,
// then prints the captured milliseconds, the time, the instruction count and pin 3 of GPIO F, or
// -1 if that port is null. SimError returns 1, wrong usage 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cxx_user IMAGE.elf\n");
        return 2;
    }
    try {
        trelvan::sim::scenario::Session session;
        session.load(argv[1]);
        session.reset();
        auto m = session.wait_serial(std::regex(R"(erase time:(\d+) ms)"), "erase time", 2);
        trelvan::sim::Gpio* led = session.board().gpio('F');
        std::printf("erase %s ms at %.6f s, %llu instructions, LED pin %d\n", m.groups[1].c_str(), m.seconds,
                    (unsigned long long)session.board().instructions(), led ? int(led->level(3)) : -1);
    } catch (const trelvan::sim::SimError& e) {
        std::fprintf(stderr, "cxx_user: %s\n", e.what());
        return 1;
    }
    return 0;
}
