# komufs: `make test` installs what is missing, builds and runs every test,
# plainly, under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer. `make bench` runs the benchmarks.

WERROR ?= OFF
JOBS   ?= $(shell nproc)
CMAKE_FLAGS = -DKOMU_WERROR=$(WERROR)

.PHONY: all deps build test test-plain test-san test-tsan bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j$(JOBS)

test: test-plain test-san test-tsan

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

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j$(JOBS) --target komufs_bench
	build-bench/komufs_bench $(BENCH_ARGS)

clean:
	rm -rf build build-san build-tsan build-bench build-fuzz
