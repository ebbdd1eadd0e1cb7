# Entry points. Each target installs what is missing (scripts/bootstrap.sh),
# configures and builds before it runs anything.
#   make demo   build, then copy, verify and restore a sample snapshot
#   make test   build with warnings as errors and run every test
#   make test-sanitize   CI's sanitizer pass: the four runs below in turn
#   make test-asan   every test under AddressSanitizer and UBSan (g++)
#   make test-ubsan  every test under clang's UBSan (adds the `function` check)
#   make test-tsan   the tests that start threads under ThreadSanitizer
#   make fuzz        a short run of each libFuzzer target (FUZZ_SECONDS each)
#   make package   the Debian package (build/vsdatareaders_<version>_amd64.deb)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SAN_BUILD ?= build-sanitize
UBSAN_BUILD ?= build-ubsan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
CLANG = CC=clang-14 CXX=clang++-14

.PHONY: all build demo test test-sanitize test-asan test-ubsan test-tsan fuzz bench package clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DVS_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/dmhost demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: test-asan test-ubsan test-tsan fuzz

test-asan: bootstrap
	cmake -S . -B $(SAN_BUILD) -G Ninja -DVS_WERROR=ON -DVS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SAN_BUILD) -j $(JOBS)
	# The sanitizer runtime intercepts dlopen, which hides the plug-in's RUNPATH
	# from the loader: name the library folder explicitly.
	cd $(SAN_BUILD) && LD_LIBRARY_PATH=$(CURDIR)/$(SAN_BUILD)/lib ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The Debian package, built from the same tree (CPack, docs/install.md).
# Configured for /usr, so the private library folder is the multiarch one.
package: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DVS_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/*.deb

test-ubsan: bootstrap
	$(CLANG) cmake -S . -B $(UBSAN_BUILD) -G Ninja -DVS_WERROR=ON -DVS_UBSAN=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(UBSAN_BUILD) -j $(JOBS)
	cd $(UBSAN_BUILD) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The stream's writer thread runs in the stream tests and in every dmhost
# the host tests start (dmhost is built with the same sanitizer). Like
# AddressSanitizer's, this runtime hides the plug-in's RUNPATH from dlopen.
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVS_WERROR=ON -DVS_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_stream test_host
	cd $(TSAN_BUILD) && LD_LIBRARY_PATH=$(CURDIR)/$(TSAN_BUILD)/lib TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L '^(stream|host)$$'

fuzz: bootstrap
	$(CLANG) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVS_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	bench/run-all.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(UBSAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
