# Set-up and checks. `make test` and `make demo` work on a fresh machine:
# make deps, which every target that builds calls first, installs what the
# goals need from Debian, only what is missing. The builds are the configure
# presets of CMakePresets.json, each in its own folder, and their tests run by
# its test presets, which hold the label filters.

# The presets' folders.
BUILD      = build
SAN_BUILD  = build-sanitize
FUZZ_BUILD = build-fuzz
WIN_BUILD  = build-windows
CLANG_BUILD = build-clang
DIST       ?= dist
JOBS       ?= 2
FUZZ_SECONDS ?= 60
PREFIX     ?= /usr/local
N          ?= 30
SEEDS      ?= 1000000
FIRST      ?= 100001
REPEAT_SOAK_SEEDS ?= 2500

# Debian's packages: PACKAGES for every build, the others for the targets
# that need them (NEEDS_<target> below).
PACKAGES      = cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev python3 python3-jsonschema git tmux $(HISTORY_PACKAGES) $(SERVE_PACKAGES)
# The history store: SQLite, PostgreSQL's client and, for its tests, server;
# the JSON and command-line libraries of the station.
HISTORY_PACKAGES = libsqlite3-dev sqlite3 libpq-dev postgresql nlohmann-json3-dev libcli11-dev
# brontal-station serve: the HTTP library, and the browser its tests drive.
SERVE_PACKAGES = pkg-config libcpp-httplib-dev chromium chromium-driver
FUZZ_PACKAGES = clang libclang-rt-14-dev
WINDOWS_PACKAGES = g++-mingw-w64-x86-64 googletest wine wine64
PACKAGE_PACKAGES = dpkg-dev file lintian unzip
GUEST_PACKAGES = qemu-system-x86 linux-image-amd64 busybox-static cpio
GUEST_JOBS ?= 2
BENCH_PACKAGES = ckermit python3-serial gnuplot-nox
LINT_PACKAGES = clang-tidy cppcheck valgrind clang-format
CLANG_PACKAGES = clang
# The Linux cross builds: Debian's cross compilers, GoogleTest from Debian's
# sources (built inside the build folder), qemu-user to run what they build.
CROSS_PACKAGES = googletest qemu-user
CROSS_PACKAGES_arm64 = g++-aarch64-linux-gnu
CROSS_PACKAGES_armhf = g++-arm-linux-gnueabihf
# Randomized devices a shard (of 4) under qemu-user: every exit code shows
# within a few thousand seeds.
CROSS_SOAK_COUNT ?= 1000
# The randomized devices under clang: a share of the 25,000 a shard that make
# test runs with g++, enough to see every exit code in both wait modes.
CLANG_SOAK_COUNT ?= 5000
# The randomized devices under the sanitizers: 2,500 a shard (10,000 in all),
# both wait modes and every exit code; an instrumented seed costs about twelve
# plain ones, and the plain build runs 25,000 a shard.
SANITIZE_SOAK_COUNT ?= 2500

# The version, as CMakeLists.txt's project() has it.
VERSION := $(shell sed -n 's/^project.brontal VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

# The presets treat warnings as errors (BRONTAL_WERROR); a plain CMake build
# does not.

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# What each target needs beyond PACKAGES; a target that runs another through
# $(MAKE) has that one's needs met there.
NEEDS_fuzz = $(FUZZ_PACKAGES)
NEEDS_fuzz-merge = $(FUZZ_PACKAGES)
NEEDS_windows = $(WINDOWS_PACKAGES)
NEEDS_test-windows = $(WINDOWS_PACKAGES)
NEEDS_test-clang = $(CLANG_PACKAGES)
NEEDS_test-arm64 = $(CROSS_PACKAGES) $(CROSS_PACKAGES_arm64)
NEEDS_test-armhf = $(CROSS_PACKAGES) $(CROSS_PACKAGES_armhf)
NEEDS_package = $(WINDOWS_PACKAGES) $(PACKAGE_PACKAGES) $(CROSS_PACKAGES_arm64) $(CROSS_PACKAGES_armhf)
NEEDS_test-guests = $(GUEST_PACKAGES)
NEEDS_bench = $(BENCH_PACKAGES)
NEEDS_bench-smoke = $(BENCH_PACKAGES)
NEEDS_lint = $(LINT_PACKAGES)
ALL_NEEDS = $(foreach t,fuzz windows test-clang test-arm64 test-armhf package test-guests bench lint,$(NEEDS_$(t)))
# make deps alone installs what every target needs; called for other goals,
# what they need.
GOALS = $(filter-out deps,$(or $(MAKECMDGOALS),all))
DEPS = $(sort $(PACKAGES) $(if $(GOALS),$(foreach g,$(GOALS),$(NEEDS_$(g))),$(ALL_NEEDS)))

.PHONY: configure test-clang test-arm64 test-armhf soak all deps build test test-sanitize test-repeat test-guests windows test-windows package demo bench bench-smoke bench-serve bench-waiting fuzz fuzz-merge lint install clean

all: build

# The one step that installs anything: Debian's packages that are missing.
deps:
	@missing=""; for p in $(DEPS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Everything but the QEMU guests, which need QEMU (make test-guests).
test: build
	ctest --preset test -j$(JOBS)
	@command -v qemu-system-x86_64 >/dev/null || echo "QEMU is not installed: the tests on real serial drivers run under make test-guests"

# The second builds (sanitized, clang, cross) leave out the suites that mostly
# wait on the real clock (labels real_time and host: the minute-long flood,
# the replays, the station's children), which make test runs; the same code
# runs in the in-process suites and the end-to-end runs (CMakePresets.json).
test-sanitize: deps
	cmake --preset sanitize
	cmake --build $(SAN_BUILD) -j$(JOBS)
	BRONTAL_SOAK_COUNT=$${BRONTAL_SOAK_COUNT:-$(SANITIZE_SOAK_COUNT)} ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j$(JOBS) $(SANITIZE_REPEAT)

# Randomized devices beyond the suite's own seeds: SEEDS runs from seed FIRST
# on, split over JOBS processes. A broken seed is printed with the command
# that runs it again alone.
soak: build
	@per=$$(( ($(SEEDS) + $(JOBS) - 1) / $(JOBS) )); pids=""; \
	for j in $$(seq 0 $$(( $(JOBS) - 1 ))); do \
	  $(BUILD)/tests/soak/soak --first $$(( $(FIRST) + j * per )) --count $$per & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; exit $$status

# The whole suite N times in a row, then N times under the sanitizers: a test
# that fails one run in N shows here before it fails CI. The randomized devices
# run the first REPEAT_SOAK_SEEDS seeds of each shard: they run on the virtual
# clock and are the same every time.
# The Wine runs (make test-windows) and the QEMU guests (make test-guests)
# are left out: they take a minute or more a round.
test-repeat: build
	BRONTAL_SOAK_COUNT=$(REPEAT_SOAK_SEEDS) ctest --preset repeat -j$(JOBS) --repeat until-fail:$(N)
	BRONTAL_SOAK_COUNT=$(REPEAT_SOAK_SEEDS) $(MAKE) test-sanitize SANITIZE_REPEAT="--repeat until-fail:$(N)"

# brontal in QEMU guests (software emulation) on the kernel's 8250 UART and
# FTDI USB serial drivers, against the simulator on a pseudo-terminal of this
# machine. The guest is built from this machine's kernel and busybox; each
# case boots its own, GUEST_JOBS at a time. The guests' times follow.
test-guests: build
	tests/guests/make-guest $(BUILD)/guests/guest $(BUILD)/brontal $(BUILD)/tests/guests/guest-run
	rm -f $(BUILD)/guests/times.txt
	BRONTAL_GUESTS_REQUIRED=1 ctest --preset guests -j$(GUEST_JOBS); \
	  status=$$?; echo "Guest times (init: kernel start to init; port: to the port being there):"; \
	  sort $(BUILD)/guests/times.txt 2>/dev/null; exit $$status

# The program, the simulator and every test built with Debian's clang++ in
# a folder of its own, warnings as errors; the suite as make test runs it,
# less the suites that mostly wait on the real clock.
test-clang: deps
	cmake --preset clang
	cmake --build $(CLANG_BUILD) -j$(JOBS)
	BRONTAL_SOAK_COUNT=$(CLANG_SOAK_COUNT) ctest --preset clang -j$(JOBS)

# Cross-built for 64-bit ARM and 32-bit ARM (armhf) as packagers build (Release),
# warnings as errors, and run under qemu-user: the unit tests, CROSS_SOAK_COUNT
# randomized devices a shard and the runs of the real program against the
# simulator, all emulated. The real-time faults (a minute-long flood, timing of
# a slow machine) and the Wine runs stay with the native build.
define test_cross
	cmake --preset $(1)
	cmake --build build-$(1) -j$(JOBS)
	BRONTAL_SOAK_COUNT=$(CROSS_SOAK_COUNT) ctest --preset $(1) -j$(JOBS)
endef

test-arm64: deps
	$(call test_cross,arm64)

test-armhf: deps
	$(call test_cross,armhf)

# brontal.exe, cross-compiled with MinGW-w64 and linked statically.
windows: deps
	cmake --preset windows
	cmake --build $(WIN_BUILD) -j$(JOBS)

# The in-process tests under Wine (its prefix inside $(WIN_BUILD)), then
# brontal.exe under Wine against the simulator, beside the Linux build: every
# test labelled wine, the differential matrix among them. The Linux build's
# tests find the Windows programs through BRONTAL_WINDOWS_EXE; without it
# (make test) they are skipped.
WINE_PREFIX = $(abspath $(WIN_BUILD))/wineprefix
test-windows: windows build
	@# A fresh prefix is made once, before the tests: two programs that make it
	@# at once can find the other's server gone.
	[ -d $(WINE_PREFIX)/dosdevices ] || WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all wine wineboot -i
	ctest --preset windows -j$(JOBS)
	BRONTAL_WINDOWS_EXE=$(abspath $(WIN_BUILD))/brontal.exe ctest --preset wine -j$(JOBS)

# A .deb cross-built for arm64 or armhf, its Depends from the cross
# toolchain's libraries (packaging/package.cmake).
define package_cross
	cmake --preset package-$(1)
	cmake --build build-package-$(1) -j$(JOBS)
	cd build-package-$(1) && cpack
endef

# $(DIST)/brontal_$(VERSION)_amd64.deb and $(DIST)/brontal-$(VERSION)-win64.zip, each
# checked: lintian on the .deb, the files and line ends of the .zip.
package: deps
	cmake --preset package
	cmake --build build-package -j$(JOBS)
	cd build-package && cpack
	cmake --preset package-windows
	cmake --build build-package-windows -j$(JOBS)
	cd build-package-windows && cpack
	$(call package_cross,arm64)
	$(call package_cross,armhf)
	mkdir -p $(DIST)
	cp build-package/brontal_$(VERSION)_amd64.deb build-package-windows/brontal-$(VERSION)-win64.zip $(DIST)/
	cp build-package-arm64/brontal_$(VERSION)_arm64.deb build-package-armhf/brontal_$(VERSION)_armhf.deb $(DIST)/
	./packaging/check $(DIST) $(VERSION)

# Only the two programs it runs are built.
DEMO_TARGETS = brontal quorvel-sim
demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	./demo/run-demo $(BUILD)

# The program's own cost in-process, then end to end against the simulator
# beside C-Kermit and pyserial (about 16 minutes): results.md, results.json
# and lines_per_second.png in BENCH_OUT. The figures the README quotes are
# kept in bench/: make bench BENCH_OUT=bench replaces them. Debian's python3:
# the one on PATH may not see python3-serial.
BENCH_OUT ?= $(BUILD)/bench-results
bench: build
	$(BUILD)/bench/brontal_bench
	@mkdir -p $(BENCH_OUT)
	$(BUILD)/bench/serve_load --station $(BUILD)/brontal-station --out $(BENCH_OUT)/serve_load.md
	$(BUILD)/bench/history_bench
	/usr/bin/python3 bench/run --build $(BUILD) --out $(BENCH_OUT)
	/usr/bin/python3 bench/line_mode --build $(BUILD) | tee $(BENCH_OUT)/line_mode.txt

# Every stage of the end-to-end benchmarks once, on tiny files, written under
# the build folder: a check that they run (about a minute), not a measurement.
bench-smoke: build
	/usr/bin/python3 bench/run --build $(BUILD) --out $(BUILD)/bench-smoke --quick
	/usr/bin/python3 bench/line_mode --build $(BUILD) --quick
	$(BUILD)/bench/serve_load --station $(BUILD)/brontal-station --quick --out $(BUILD)/bench-smoke/serve_load.md

# brontal-station serve under 50 browsers polling at once for 30 s, from a
# second process on loopback: fails when the 99th percentile of the API's
# answers is above 100 ms. make bench-serve BENCH_OUT=bench keeps the figures.
bench-serve: build
	@mkdir -p $(BENCH_OUT)
	$(BUILD)/bench/serve_load --station $(BUILD)/brontal-station --out $(BENCH_OUT)/serve_load.md

# The format of every tracked source; cppcheck over src/ and sim/; clang-tidy
# (.clang-tidy) over the program, the station and the simulator as $(BUILD)
# compiles them, that is without the Win32 files, which cppcheck covers; then brontal, the
# simulator and brontal-check under valgrind's memcheck. About a minute after
# make build (clang-tidy half of it). pipefail: clang-tidy's status survives
# the filter that drops its count of the warnings it kept quiet.
CPPCHECK = cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
	--std=c++20 --language=c++ --suppressions-list=tools/cppcheck-suppressions --quiet -I include
lint: private SHELL := /bin/bash
lint: private .SHELLFLAGS := -o pipefail -c
lint: build
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
	$(CPPCHECK) --library=posix -I sim -I src/platform/posix -I src/station src/driver src/link src/record src/transfer src/check \
	  src/platform/posix src/station/*.cpp src/station/posix -I src/serve src/serve sim
	$(CPPCHECK) --library=posix -I src/history src/history/*.cpp src/history/posix
	$(CPPCHECK) --library=windows -I src/platform/win32 -I src/station src/platform/win32 src/station/win32
	$(CPPCHECK) --library=windows -I src/history src/history/win32
	git ls-files -z 'src/*.cpp' 'sim/*.cpp' ':!:src/platform/win32/*' ':!:src/station/win32/*' ':!:src/history/win32/*' | \
	  xargs -0 -n1 -P$(JOBS) clang-tidy -p $(BUILD) --quiet 2>&1 | { grep -v ' warnings\? generated\.$$' || true; }
	tools/valgrind-update $(BUILD)

# Each fuzzer runs FUZZ_SECONDS, seeded from its kept corpus in fuzz/corpus/,
# which it only reads: what it finds goes to a scratch corpus in the build
# folder, with its log and any crash input. The executions of each run are
# printed and kept in $(FUZZ_BUILD)/executions.txt.
FUZZERS = transfer command_line exchange
FUZZ_ARGS_transfer = -max_len=70000
# A failed open says why on standard error, once a run: libFuzzer keeps its own.
FUZZ_ARGS_command_line = -max_len=4096 -close_fd_mask=2 -dict=fuzz/command_line.dict
FUZZ_ARGS_exchange = -max_len=4096

define run_fuzzer
mkdir -p $(FUZZ_BUILD)/corpus/$(1) && echo "fuzzing with $(1)_fuzzer for $(FUZZ_SECONDS) s" && \
if $(FUZZ_BUILD)/fuzz/$(1)_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
     -artifact_prefix=$(FUZZ_BUILD)/$(1)- $(FUZZ_ARGS_$(1)) $(FUZZ_BUILD)/corpus/$(1) fuzz/corpus/$(1) \
     >$(FUZZ_BUILD)/$(1).log 2>&1; then \
  echo "$(1)_fuzzer: $$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ_BUILD)/$(1).log) executions in $(FUZZ_SECONDS) s" \
    >>$(FUZZ_BUILD)/executions.txt; \
else tail -n 100 $(FUZZ_BUILD)/$(1).log; echo "$(1)_fuzzer failed: $(FUZZ_BUILD)/$(1).log"; exit 1; fi
endef

# brontal's processor time while it only waits (the completion wait, the
# wake-up and the drains after it) as % of one core, beside the floor of a
# bare polling loop; fails above 1%. About 3 minutes.
bench-waiting: build
	/usr/bin/python3 bench/cpu_while_waiting --build $(BUILD)

fuzz: deps
	cmake --preset fuzz
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZERS:%=%_fuzzer)
	@rm -f $(FUZZ_BUILD)/executions.txt
	@$(call run_fuzzer,transfer)
	@$(call run_fuzzer,command_line)
	@$(call run_fuzzer,exchange)
	@cat $(FUZZ_BUILD)/executions.txt

# After make fuzz: what the scratch corpora reach that the kept ones do not is
# added to fuzz/corpus/. Edges alone count (no hit counts, no comparisons), so
# that the kept corpus stays at tens of files.
define merge_fuzzer
$(FUZZ_BUILD)/fuzz/$(1)_fuzzer -merge=1 -use_counters=0 -use_cmp=0 $(FUZZ_ARGS_$(1)) \
  fuzz/corpus/$(1) $(FUZZ_BUILD)/corpus/$(1) \
  >$(FUZZ_BUILD)/$(1)-merge.log 2>&1 || { tail -n 40 $(FUZZ_BUILD)/$(1)-merge.log; exit 1; }; \
echo "fuzz/corpus/$(1): $$(ls fuzz/corpus/$(1) | wc -l) files"
endef

fuzz-merge: deps
	@$(call merge_fuzzer,transfer)
	@$(call merge_fuzzer,command_line)
	@$(call merge_fuzzer,exchange)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(WIN_BUILD) $(CLANG_BUILD) build-arm64 build-armhf \
	  build-package build-package-windows build-package-arm64 build-package-armhf $(DIST)
