# The two entry points of a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on peers and windows, and a window
# test takes two slots: twice the cores keeps a small machine busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

# The program alone: the window program, its web host and the packager of distributions.
PROGRAM := quorvel quorvel-web-host quorvel_packager_exe

.PHONY: setup configure build program run test fuzz clean

setup:
	bash scripts/setup

configure:
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

program: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM)

run: setup program
	./$(BUILD)/quorvel

test: setup build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# Every fuzz target for 30 s from its seeds (built by clang in $(BUILD)/fuzz).
fuzz: setup
	QUORVEL_FUZZ_BUILD=$(BUILD)/fuzz scripts/fuzz 30

clean:
	rm -rf $(BUILD)
