# make run   - install what is missing, build, and start mossgate with its
#              defaults (127.0.0.1:8080, storage ./store)
# make test  - install what is missing, build with the sanitizers and the
#              fuzzers, and run every test
# make bench - build optimised and run the benchmarks against their peers

JOBS ?= $(shell nproc)
RELEASE := build/release
TEST := build/test
BENCH := build/bench

.PHONY: run test bench release clean

release:
	scripts/deps.sh run
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS)

run: release
	mkdir -p store
	exec $(RELEASE)/server/mossgate

test:
	scripts/deps.sh test
	CC=clang CXX=clang++ cmake -S . -B $(TEST) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVESK_SANITIZE=ON -DVESK_FUZZ=ON
	cmake --build $(TEST) -j $(JOBS)
	cd $(TEST) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench:
	scripts/deps.sh bench
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	bench/run-all.sh $(BENCH)

clean:
	rm -rf build
