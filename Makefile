# Entry points: `make demo`, `make test`, `make bench`. Each installs what is missing first.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Under ThreadSanitizer: test_cli whole, and of tests/host the runner's, the boxes', the log's
# and the compressed CSV sources' tests (the threads of the engine run there).
TSAN_HOST_TESTS := /(Runner|CsvBoxes|RowBoxes|LogSink|CsvSources)[A-Za-z]*Test\.cpp$$
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2

.PHONY: deps build build-asan build-tsan build-fuzz test test-fast fuzz demo bench clean format format-check

deps:
	@bash scripts/setup-deps

# The default target builds the engine, the pack, the command and the tests; no benchmarks.
# Debug information is line tables and functions (-g1: what backtraces and perf need, in two
# thirds of the compile time); DEBUG_INFO=-g gives the whole of it, for a debugger. The code is
# the same either way.
DEBUG_INFO ?= -g1
build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRILO_SANITIZE=ON -DKESTRILO_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The runner, box and command-line tests under ThreadSanitizer, optimised a little (-O1, line
# tables only) so that it compiles fast and runs at a usable speed.
build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DKESTRILO_TSAN=ON \
	  -DKESTRILO_BENCH=OFF "-DKESTRILO_TESTS=test_host;test_cli" \
	  "-DKESTRILO_HOST_TESTS=$(TSAN_HOST_TESTS)" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_host test_cli

# The whole suite, in the optimised build and again under the sanitizers.
test: build build-asan build-tsan
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets (tests/fuzz/), built with clang under ASan and UBSan, each run for
# FUZZ_SECONDS, FUZZ_JOBS at a time (scripts/run-fuzz).
build-fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only" -DKESTRILO_FUZZ=ON -DKESTRILO_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)

fuzz: build-fuzz
	@bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

test-fast: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash examples/run-demo.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash bench/run.sh $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp')

# Fails, naming the files, when a source differs from .clang-format's layout.
format-check:
	@clang-format --dry-run --Werror $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
