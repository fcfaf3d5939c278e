# The two entry points: `make run` starts the game, `make test` runs every test.
# Both install missing Debian packages first (as root or through sudo).
JOBS ?= $(shell nproc)
GEN  := -G Ninja

.PHONY: run test deps bench fuzz assets clean

deps:
	@./tools/install-deps.sh

run: deps
	cmake -S . -B build/run $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target fernmoor
	./tools/with-display.sh ./build/run/demo/fernmoor/fernmoor $(ARGS)

test: deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	# ctest already runs one test per core: Mesa's software rasteriser draws on
	# the test's own thread (LP_NUM_THREADS=0) instead of starting a thread per
	# core in every test, which oversubscribes the machine and can crash
	# LeakSanitizer's thread stopper at exit. For the same reason no test
	# starts Mesa's shader-cache writer thread.
	LP_NUM_THREADS=0 MESA_SHADER_CACHE_DISABLE=true ./tools/with-display.sh ctest --test-dir build/test --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON
	cmake --build build/bench -j $(JOBS)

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
