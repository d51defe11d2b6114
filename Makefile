# make test: install what is missing, build the product and run its tests
# end to end (in a network namespace with only loopback, where allowed); then
# the unit tests and the end-to-end tests once more in a build with
# AddressSanitizer and UBSan (SANITIZE=0 skips that pass and runs the unit
# tests in the plain build). make run: the system on a fixture root.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# Most tests wait on daemons and engines more than they compute, so twice as
# many run at once as there are cores: their waits fill each other's.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
SANITIZE ?= 1
CMAKE_FLAGS ?= -DVORLO_WERROR=ON
# New trees use Ninja (less build overhead than make's, which counts on two
# cores); a tree configured before keeps the generator it has.
export CMAKE_GENERATOR ?= Ninja

.PHONY: all deps configure build build-plain build-run build-sanitize test test-plain test-sanitize test-fuzz run clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(UNIT_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# What make run runs, without the test programs: the app with its web assets,
# the daemon, the stand-in engine, the browser shim, the wrap tools, the
# payload written from them, and the stand-in internet the probes reach.
WRAP_TOOL_TARGETS = dormit sarkel
RUN_TARGETS = Vorlo vasteld sing-box quillet $(WRAP_TOOL_TARGETS) fixture_payload probe-target
build-run: configure
	cmake --build $(BUILD) -j$(JOBS) --target $(RUN_TARGETS)

# With the sanitizer pass on, the C++ unit-test programs are built and run in
# its tree alone, where they find all they find here and more. The plain tree
# then runs what only it can: the product as shipped under the browser suites,
# the window and the fixture daemon end to end, and the cases the sanitizers
# cannot run beside. SANITIZE=0 runs the unit tests here.
ifeq ($(SANITIZE),1)
build-plain: UNIT_FLAGS = -DVORLO_UNIT_TESTS=OFF
else
build-plain: UNIT_FLAGS = -DVORLO_UNIT_TESTS=ON
endif
build-plain: build

test-plain: build-plain
	scripts/isolated ctest --test-dir $(BUILD) --output-on-failure -j$(TEST_JOBS)

build-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DVORLO_SANITIZE=ON -DVORLO_UNIT_TESTS=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)

test-sanitize: build-sanitize
	scripts/isolated ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(TEST_JOBS)

# The fuzz target's bounded run, in a clang tree of its own.
test-fuzz: deps
	scripts/fuzz-check build-fuzz

ifeq ($(SANITIZE),1)
test: test-plain test-fuzz test-sanitize
else
test: test-plain test-fuzz
endif

# The app with its daemon child, or without a display the daemon alone (see
# the README); KEEP=1 runs on the last run's root, NO_CLAUDE=1 plants no Claude.
run: build-run
	@KEEP='$(KEEP)' NO_CLAUDE='$(NO_CLAUDE)' exec scripts/run-daemon $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
