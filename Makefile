# The two entry points: `make run` starts the game, `make test` runs every test.
# Both install missing Debian packages first (as root or through sudo).
JOBS ?= $(shell nproc)
GEN  := -G Ninja

.PHONY: run test test-rel test-clang deps bench bench-smoke fuzz assets clean

deps:
	@./tools/install-deps.sh

run: deps
	cmake -S . -B build/run $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target fernmoor
	./tools/with-display.sh ./build/run/demo/fernmoor/fernmoor $(ARGS)

# ctest already runs one test per core: Mesa's software rasteriser draws on
# the test's own thread (LP_NUM_THREADS=0) instead of starting a thread per
# core in every test, which oversubscribes the machine and can crash
# LeakSanitizer's thread stopper at exit. For the same reason no test
# starts Mesa's shader-cache writer thread.
CTEST = LP_NUM_THREADS=0 MESA_SHADER_CACHE_DISABLE=true ./tools/with-display.sh \
	ctest --output-on-failure -j $(JOBS) --test-dir

test: deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	$(CTEST) build/test

# The other configurations every change must pass: the optimised build
# with the benchmarks, and clang, both without sanitizers.
test-rel: deps
	cmake -S . -B build/test-rel $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BENCH=ON
	cmake --build build/test-rel -j $(JOBS)
	$(CTEST) build/test-rel

test-clang:
	@./tools/install-deps.sh clang
	CC=clang CXX=clang++ cmake -S . -B build/test-clang $(GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/test-clang -j $(JOBS)
	$(CTEST) build/test-clang

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# Every benchmark once at its smallest size: exits 0 and prints figures.
bench-smoke: bench
	./tools/with-display.sh ./tools/bench-smoke.sh build/bench

# Fuzzes every reader of outside input for FUZZ_TIME seconds each (clang,
# libFuzzer); `make fuzz FUZZ_TIME=600 FUZZ_TARGETS="png json"` narrows it,
# and FUZZ_RUNS=1000000 also stops each target after that many executions.
FUZZ_TIME ?= 60
fuzz:
	@./tools/install-deps.sh fuzz
	JOBS=$(JOBS) ./tools/fuzz.sh -t $(FUZZ_TIME) $(FUZZ_TARGETS)

# Regenerates the committed models and sounds from tools/assets/ (Blender 3.4
# and sox from Debian); never needed by run or test.
assets:
	@./tools/install-deps.sh assets
	./tools/assets/build.sh

clean:
	rm -rf build
