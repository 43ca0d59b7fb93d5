# Thin wrapper around CMake + Ninja.  The two commands a new user needs:
#   make demo   runs a whole call between two sample systems on the lab line
#   make test   builds everything and runs every test
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo fuzz deps clean deb

all: build

deps:
	@scripts/ensure-deps

# Warnings are errors here (and so in `make test` and CI); a plain cmake
# configure, as a packager runs it, leaves them warnings. A build folder
# configured by hand without them is switched over.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAYER_WERROR=ON

build: deps $(BUILD)/build.ninja
	@grep -q '^RELAYER_WERROR:BOOL=ON$$' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DRELAYER_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# Before the tests: no include reaches up a layer, the tree is formatted, and
# the headers' Reads:/Sets: lines say what their functions touch (read from
# the build's compile_commands.json). ctest then runs every test in a process
# of its own and every test program once as a whole (the <program>.whole
# cases); `ctest -LE slow` in $(BUILD) leaves out the slow tier.
test: build
	scripts/check-layers
	scripts/check-format
	scripts/check-contracts $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The demo needs only the program and the lab, not the tests.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target relayer relayer-lab
	$(BUILD)/relayer-lab demo

clean:
	rm -rf $(BUILD)

# The Debian package of what `cmake --install` puts on a system, in $(BUILD).
deb: build
	cd $(BUILD) && cpack -G DEB

# Every fuzz target at once for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=60),
# in a clang build of its own; make test runs them for a few seconds.
FUZZ_SECONDS ?= 300
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz long $(BUILD)/fuzz
