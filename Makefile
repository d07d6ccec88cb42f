# Thin front over CMake. Each target installs missing packages, configures
# and builds first, so it works on a fresh Debian 12 machine.
BUILD := build
JOBS ?= 8
SIM := $(BUILD)/Tools/trelvan-sim/trelvan-sim
FW := $(BUILD)/firmware
EXAMPLE := $(FW)/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf

.PHONY: all deps configure build run test bench install clean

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
# $(PREFIX)/share/TrelvanSDK.
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
