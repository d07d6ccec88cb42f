# Thin front over CMake. Each target installs missing packages, configures
# and builds first, so it works on a fresh Debian 12 machine.
BUILD := build
JOBS ?= 8
SIM := $(BUILD)/Tools/trelvan-sim/trelvan-sim
FW := $(BUILD)/firmware
EXAMPLE := $(FW)/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf

.PHONY: all deps configure build run test bench install asan fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset host >/dev/null

# The build's own output goes to a log; on failure its end is shown.
build: configure
	@echo "building the kit (log: $(BUILD)/build.log)"
	@cmake --build $(BUILD) -j$(JOBS) >$(BUILD)/build.log 2>&1 || { tail -n 40 $(BUILD)/build.log; exit 1; }

# Build the kit, program the example firmware into a fresh eflash image
# through the flash download algorithm, then reset the board and run it from
# eflash until the fifth idle line of its count-down.
ALGO := $(FW)/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf
EFLASH_IMAGE := $(BUILD)/EFLASH_Base.eflash
run: build
	@rm -f $(EFLASH_IMAGE)
	@$(SIM) flash --algo $(ALGO) --eflash $(EFLASH_IMAGE) $(EXAMPLE)
	@$(SIM) run --eflash $(EFLASH_IMAGE) --stop-on "idle 0" --time-limit 20

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench

# trelvan-sim to $(PREFIX)/bin, the kit for find_package(TrelvanSDK) to
# $(PREFIX)/share/TrelvanSDK, the Python module and pytest plugin to
# $(PREFIX)/lib/python3.11/dist-packages (on Debian's python3 path for
# /usr/local), the board's headers and libraries to $(PREFIX)/include and lib.
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The whole suite on host tools built with AddressSanitizer and UBSan
# (build-asan/); any finding fails the test that made it.
ASAN_BUILD := build-asan
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/robust/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan: deps
	@cmake --preset asan >/dev/null
	@mkdir -p $(ASAN_BUILD)
	@echo "building the kit with sanitizers (log: $(ASAN_BUILD)/build.log)"
	@cmake --build $(ASAN_BUILD) -j$(JOBS) >$(ASAN_BUILD)/build.log 2>&1 || { tail -n 40 $(ASAN_BUILD)/build.log; exit 1; }
	@$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# A bounded mutation campaign over the kit's own images against `run` and
# `flash` (fixed seed, time budget; FUZZ_SIM=build-asan/... to fuzz the
# sanitizer build, with the suite's sanitizer settings). Findings are kept in
# $(BUILD)/fuzz. Then the engines' differential test over FUZZ_PROGRAMS
# generated programs from the same seed.
FUZZ_SEED ?= 1
FUZZ_PROGRAMS ?= 20000
FUZZ_SECONDS ?= 120
FUZZ_SIM ?= $(SIM)
fuzz: build
	@$(SANITIZER_ENV) $(BUILD)/tests/robust/robust_fuzz --seed $(FUZZ_SEED) --seconds $(FUZZ_SECONDS) --jobs $(JOBS) \
		--sim $(FUZZ_SIM) --out $(BUILD)/fuzz
	@TRELVAN_ENGINE_DIFF_PROGRAMS=$(FUZZ_PROGRAMS) TRELVAN_ENGINE_DIFF_SEED=$(FUZZ_SEED) \
		$(BUILD)/Tools/trelvan-sim/trelvan_sim_tests --gtest_filter='EngineDiff.*'

clean:
	rm -rf $(BUILD)
