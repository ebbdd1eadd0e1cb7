# Entry points. Each target installs what is missing (scripts/bootstrap.sh),
# configures and builds before it runs anything.
#   make demo   build, then copy, verify and restore a sample snapshot
#   make test   build with warnings as errors and run every test
#   make test-sanitize   the same tests under AddressSanitizer and UBSan
#   make package   the Debian package (build/vsdatareaders_<version>_amd64.deb)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SAN_BUILD ?= build-sanitize

.PHONY: all build demo test test-sanitize bench package clean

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

test-sanitize: bootstrap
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

bench: build
	bench/run-all.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
