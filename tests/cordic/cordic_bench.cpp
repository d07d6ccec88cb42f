// CORDIC figures: instructions per call of each function next to the floor
// (operand stores + CTRL store + NOPs + result loads and stores), and the
// largest error per family and level against libm.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "cordic_support.h"

using namespace cordic;

// Instruction counts run first and the accuracy sweep second, on one harness and one Caller, so a
// function absent from the image ends the run before the sweep starts.
int main(int argc, char** argv) {
    CLI::App app{"CORDIC instruction counts and accuracy on the virtual board"};
    std::string csv;
    unsigned points = 1024;
    app.add_option("--csv", csv, "also write the accuracy table to this file (family,level,max_error)");
    // The lower limit of 8 matters to measure_accuracy: its Ln grids take points / 4 operands, and
    // grid divides by one less than that, so 8 gives 2 points and a divisor of 1.
    app.add_option("--points", points, "operands per family and level in the accuracy sweep")
        ->check(CLI::Range(8u, 100000u));
    CLI11_PARSE(app, argc, argv);

    try {
        trelvan::sim::Harness h(TRELVAN_FW_DIR "/tests/firmware/cordic_test/cordic_test.elf");
        Caller c(h);

        std::printf("Instructions per call (executed inside the function / floor)\n\n");
        std::printf("| Family | N=1 | N=2 | N=3 | N=4 | N=5 | N=6 | N=7 | N=8 |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        for (int f = 0; f < kFamilyCount; ++f) {
            const FamilyTraits& s = kFamilies[f];
            const unsigned results = unsigned(s.result1) + unsigned(s.result2);
            std::printf("| %s |", s.name);
            for (unsigned n = 1; n <= 8; ++n) {
                auto fn = h.image().find(function_name(Family(f), n));
                if (!fn) throw trelvan::sim::SimError(function_name(Family(f), n) + " is not in the image");
                // Arm symbols of Thumb functions carry bit 0 set; clearing it gives the address of
                // the first instruction.
                uint32_t lo = fn->value & ~1u;
                // The range limits the count to the function's own addresses. Recording must start
                // before the call and stop before the next function's turn.
                h.board().record_instructions(lo, lo + fn->size);
                // In-range operands: Sqrt scale 1, Ln scale 2.
                c.call(Family(f), n, 0x20000000, f == kSqrt ? 1 : f == kLn ? 2 : 0x10000000);
                h.board().stop_recording();
                // CosSin at N=1 has 1 operand store, 1 CTRL store, 6 NOPs and a load and store for
                // each of 2 results: 1 + 1 + 6 + 4 = 12.
                const unsigned floor = s.operand_stores + 1 + s.nops[n - 1] + 2 * results;
                std::printf(" %zu / %u |", h.board().executed().size(), floor);
            }
            std::printf("\n");
        }

        const ErrorTable worst = measure_accuracy(c, points);
        std::printf("\nLargest absolute error against libm, log2 of units of 1.0 of the result format "
                    "(%u operands per family and level)\n\n", points);
        std::printf("| Family | N=1 | N=2 | N=3 | N=4 | N=5 | N=6 | N=7 | N=8 |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        std::printf("| aim |");
        // The aims print as exponents: -1 at N=1, -5 at N=2, down to -25 at N=7 and -26 at N=8.
        for (unsigned n = 1; n <= 8; ++n) std::printf(" %.0f |", std::log2(error_aim(n)));
        std::printf("\n");
        bool all_met = true;
        for (int f = 0; f < kFamilyCount; ++f) {
            std::printf("| %s |", kFamilies[f].name);
            for (unsigned n = 1; n <= 8; ++n) {
                // The comparison uses the unrounded error, so at N=2 an error of 2^-4.96 prints as
                // -5.0 and is still marked over.
                bool met = worst[f][n - 1] <= error_aim(n);
                all_met &= met;
                std::printf(" %.1f%s |", std::log2(worst[f][n - 1]), met ? "" : " (over)");
            }
            std::printf("\n");
        }
        std::printf("\n%s\n", all_met ? "Every family meets the aim at every level."
                                        : "The aim is missed where marked (over).");

        // The file gets the plain errors and aims, not their log2. A missed aim changes the
        // closing sentence but not the exit status.
        if (!csv.empty()) {
            std::ofstream out(csv);
            if (!out) {
                std::fprintf(stderr, "cordic_bench: cannot write %s\n", csv.c_str());
                return 1;
            }
            out << "family,level,max_error,aim\n";
            for (int f = 0; f < kFamilyCount; ++f)
                for (unsigned n = 1; n <= 8; ++n)
                    out << kFamilies[f].name << ',' << n << ',' << worst[f][n - 1] << ',' << error_aim(n) << '\n';
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cordic_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
