# komufs: `make test` installs what is missing, fuzzes the parsers for a
# bounded time, runs the concurrency tests under ThreadSanitizer, every test
# under AddressSanitizer + UndefinedBehaviorSanitizer, and last every test in
# a plain build, so that the run closes with the full suite's summary.
# `make bench` runs the benchmarks. `make mount` serves a volume in the
# foreground at MOUNTPOINT with OPTIONS; `make install` puts komufs in PREFIX.

WERROR ?= OFF
JOBS   ?= $(shell nproc)
CMAKE_FLAGS = -DKOMU_WERROR=$(WERROR)

.PHONY: all deps build test test-plain test-san test-tsan test-deb bench fuzz clean mount install deb

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build -j$(JOBS)

test: fuzz test-tsan test-san test-deb test-plain

test-plain: build
	cd build && ctest --output-on-failure -j$(JOBS)

test-san: deps
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DKOMU_BENCH=OFF \
	      -DKOMU_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-san -j$(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	      ctest --output-on-failure -j$(JOBS)

# Concurrency suites carry "Concurrency" in their name.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOMU_BENCH=OFF \
	      -DKOMU_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
	      ctest --output-on-failure -j$(JOBS) -R Concurrency --no-tests=ignore

# libFuzzer targets (fuzz/*.cpp), built with clang under ASan+UBSan, each run
# for FUZZ_SECONDS; a crash, leak or sanitizer report fails the step.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/*.cpp)))

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKOMU_FUZZ=ON \
	      -DKOMU_SANITIZE=address,undefined -DKOMU_BENCH=OFF $(CMAKE_FLAGS) \
	      -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build build-fuzz -j$(JOBS) $(addprefix --target ,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    build-fuzz/$$t build-fuzz/corpus/$$t $$dict -max_total_time=$(FUZZ_SECONDS) \
	    -print_final_stats=1 -artifact_prefix=build-fuzz/$$t- || exit 1; \
	done

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j$(JOBS) --target komufs_bench komufs_mount_bench komufs_space_bench komufs_parallel_bench komu_tool_bench komufs_durability_bench
	build-bench/komufs_bench $(BENCH_ARGS)
	build-bench/komufs_mount_bench
	build-bench/komufs_space_bench
	build-bench/komufs_parallel_bench
	build-bench/komu_tool_bench
	build-bench/komufs_durability_bench

MOUNTPOINT ?= /tmp/komufs
OPTIONS    ?=
PREFIX     ?= /usr/local

mount: build
	@mkdir -p $(MOUNTPOINT)
	@echo "komufs: serving a volume at $(MOUNTPOINT)$(if $(OPTIONS), with -o $(OPTIONS)), in the foreground."
	@echo "  Use it from another shell:  cd $(MOUNTPOINT); ls -la; df -h $(MOUNTPOINT)"
	@echo "  Stop it: Ctrl-C here, or  fusermount3 -u $(MOUNTPOINT)  (the volume's contents go with it)."
	@echo "  Elsewhere or with options:  make mount MOUNTPOINT=/path OPTIONS=size=1g,allow_other"
	build/komufs -f $(if $(OPTIONS),-o $(OPTIONS)) $(MOUNTPOINT)

install: build
	cmake --install build --prefix $(PREFIX)

# A Debian package (build-deb/komufs_VERSION_ARCH.deb) of what `make install`
# installs, built for the prefix /usr; test-deb checks its contents and
# installs it into a scratch root (scripts/check-deb.sh).
deb: deps
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DKOMU_BENCH=OFF \
	      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(CMAKE_FLAGS)
	cmake --build build-deb -j$(JOBS) --target komufs komu libkomu man
	cd build-deb && cpack -G DEB

test-deb: deb
	scripts/check-deb.sh build-deb/komufs_*.deb

clean:
	rm -rf build build-san build-tsan build-bench build-fuzz build-deb
