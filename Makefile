SHELL := /bin/bash
# make test   - install missing packages, configure, build and run every test (one a process), then
#               each test program once as a whole, then the clang builds' sources through clang
#               for its diagnostics alone (what would break the fuzz and ThreadSanitizer builds)
# make build  - configure and build only
# make run    - build tavcli and host a server on loopback (tavcli host-server, default storage)
# make bench  - build and run the benchmarks
# make asan   - the tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make tsan   - the tests of the threaded parts (common, server, file servers, workspace engine,
#               client, controller, tavcli) under ThreadSanitizer (clang)
# make fuzz   - each fuzz target under libFuzzer for FUZZ_SECONDS seconds (clang)
# make clang-check - the last phase of make test alone
# make screenshots - a PNG of every desktop window, each theme, English and Japanese, in $(BUILD)/ui-screenshots
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test bench asan tsan fuzz clang-check clean run screenshots

all: build

# Each phase says what it does first, so a long quiet step shows where the time goes.
setup:
	@echo "== packages: checking the Debian packages of scripts/packages.txt"
	@./scripts/setup.sh

configure: setup
	@echo "== configure: $(BUILD) ($(BUILD_TYPE))"
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@echo "== build: $(BUILD), $(JOBS) jobs"
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@echo "== test: every test of $(BUILD)"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@echo "== whole: each test program of $(BUILD) run once as a whole, $(JOBS) at a time"
	@./scripts/run_test_programs.sh $(BUILD) $(JOBS)
	@echo "== clang: every source of the clang builds compiled by clang for its diagnostics alone"
	@./scripts/clang_check.sh $(BUILD)-clang-check $(JOBS)

# Hosts a server on 127.0.0.1:8666 with its storage under the application-data folder
# (TAVRIN_SCM_APPDATA, else ~/.local/share/TavrinSCM); Ctrl-C stops it.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tavcli
	@TAVCLI_BIND_ADDRESS=127.0.0.1 $(BUILD)/tavcli/tavcli host-server

# Offscreen, with the fixed fonts the setup installs; look at them for cut texts and raw keys.
screenshots: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ui_screenshots
	@QT_QPA_PLATFORM=offscreen $(BUILD)/screenshots/ui_screenshots $(BUILD)/ui-screenshots

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DTAVRIN_SANITIZE=ON"

# Tests of the threaded parts under ThreadSanitizer: the common library (transport, workers, block
# streams, logs), the server and file servers, the hosting, the model reads, the workspace engine,
# the workspace helper, the protocol client, the desktop controller and tavcli (with the programs
# the tests start), each program split into JOBS shards side by side (scripts/run_tsan_tests.sh).
TSAN_PROGRAMS ?= Common/common_tests Server/server_tests Server/server_fileserver_tests FileServer/fileserver_tests \
  FileServer/fileserver_live_tests Hosting/hosting_tests Workspace/workspace_read_tests Workspace/workspace_tests \
  WorkspaceHelper/workspacehelper_tests Client/client_tests UI/Controller/ui_controller_tests tavcli/tavcli_tests
tsan: setup
	@echo "== tsan: configure and build build-tsan (clang, ThreadSanitizer), $(JOBS) jobs"
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DTAVRIN_TSAN=ON -DTAVRIN_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(foreach p,$(TSAN_PROGRAMS),$(notdir $(firstword $(subst :, ,$(p)))))
	@echo "== tsan: the threaded parts' tests under ThreadSanitizer, $(JOBS) shards a program"
	@./scripts/run_tsan_tests.sh build-tsan $(JOBS) $(TSAN_PROGRAMS)

# Each fuzz target for FUZZ_SECONDS seconds, starting from its seeds in fuzz/corpus/<name>/; what it
# finds goes to build-fuzz/corpus/<name>/ and, on a crash, to build-fuzz/crash-*.
FUZZ_SECONDS ?= 30
fuzz: setup
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@set -e; for f in build-fuzz/fuzz/*_fuzz; do n=$$(basename $$f _fuzz); echo "== $$n"; \
	  mkdir -p build-fuzz/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crash-$$n- build-fuzz/corpus/$$n fuzz/corpus/$$n 2>&1 | tail -n 12; \
	  test $${PIPESTATUS[0]} -eq 0; done

# Every source of the clang builds compiled by clang for its diagnostics alone (no code, no link).
clang-check: setup
	@./scripts/clang_check.sh build-clang-check $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-clang-check
