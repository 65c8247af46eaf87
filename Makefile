# The two commands of the README, `make run` and `make test`, and the
# router owner's builds: `make deb` and `make install-check`.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)
# Warnings fail the developer's build; CI sets this for the release build too.
RELEASE_WERROR ?= OFF

.PHONY: all deps configure build run test test-asan release deb install-check bench cross test-cross size clean

all: build

deps:
	bash tools/install_deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQM_BUILD_TESTS=ON -DQM_WERROR=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmarsh mihomo_double
	bash tools/run_local.sh $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The executable as a router gets it: optimised, without the tests.
release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DQM_BUILD_TESTS=OFF -DQM_WERROR=$(RELEASE_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# quillmarsh_VERSION_ARCH.deb in this folder, for `apt install ./quillmarsh_*.deb`.
deb: release
	cd $(RELEASE_DIR) && cpack -G DEB
	cp $(RELEASE_DIR)/quillmarsh_*.deb .

# The release build installed into a temporary folder, with the default
# prefix and then the layout the packaging test expects.
install-check: release
	dest=$$(mktemp -d) && trap 'rm -rf "$$dest"' EXIT && \
		DESTDIR=$$dest cmake --install $(RELEASE_DIR) >/dev/null && \
		test -x $$dest/usr/bin/quillmarsh
	bash tests/packaging/install_layout_test.sh . $(RELEASE_DIR)

# The C++ suites once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of its own (the browser and packaging checks run once, above).
ASAN_BUILD_DIR ?= build-asan
test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE_ADDRESS=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS) -E '^(browser|web|docs|packaging)\.'

# Speed and memory against their anchors (nginx, tar, nft and ip) on an
# optimised build of its own; bench/README.md tells what each line means.
BENCH_BUILD_DIR ?= build-bench
bench:
	bash tools/install_deps.sh --bench
	cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=ON
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target quillmarsh bench_http_probe \
		bench_routing_modes_bench bench_files_backup_bench
	bash bench/run.sh $(BENCH_BUILD_DIR)

# Cross builds for routers: `make cross ARCH=mipsel` (or arm64, s390x) builds
# the executable and the test binaries with Debian's cross compiler against
# the target's libraries; `make test-cross ARCH=...` runs the C++ suites
# under qemu-user. s390x, big-endian, builds the netlink byte-order tests only.
ARCH ?=
CROSS_ROOT ?= build-cross
CROSS_DIR = $(CROSS_ROOT)/$(ARCH)
CROSS_SYSROOT = $(CROSS_ROOT)/sysroot-$(ARCH)
CROSS_TARGETS = $(if $(filter s390x,$(ARCH)),--target netlink_tests)
cross:
	@case "$(ARCH)" in mipsel|arm64|s390x) ;; \
	  *) echo "usage: make cross ARCH=<mipsel|arm64|s390x>" >&2; exit 2 ;; esac
	bash tools/install_deps.sh --cross $(ARCH)
	bash tools/cross_sysroot.sh $(ARCH) $(CROSS_SYSROOT)
	cmake -S . -B $(CROSS_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake \
		-DQM_SYSROOT=$(abspath $(CROSS_SYSROOT)) -DQM_BUILD_TESTS=ON -DQM_WERROR=ON
	cmake --build $(CROSS_DIR) -j $(JOBS) $(CROSS_TARGETS)

test-cross: cross
	JOBS=$(JOBS) bash tools/test_cross.sh $(ARCH) $(CROSS_DIR) $(CROSS_SYSROOT)

# The router build (-Os, link-time optimisation, unused sections dropped,
# stripped) for ARCH, or for this machine without it, and what it costs on a
# flash: tools/size_report.sh.
SIZE_DIR = $(CROSS_ROOT)/size-$(or $(ARCH),host)
SIZE_TOOLCHAIN = $(if $(ARCH),-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake \
	-DQM_SYSROOT=$(abspath $(CROSS_SYSROOT)))
size:
	@case "$(ARCH)" in ""|mipsel|arm64|s390x) ;; \
	  *) echo "usage: make size [ARCH=<mipsel|arm64|s390x>]" >&2; exit 2 ;; esac
	bash tools/install_deps.sh $(if $(ARCH),--cross $(ARCH))
	$(if $(ARCH),bash tools/cross_sysroot.sh $(ARCH) $(CROSS_SYSROOT))
	cmake -S . -B $(SIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQM_BUILD_TESTS=OFF \
		-DQM_ROUTER_BUILD=ON -DQM_SIZE_REPORT=ON $(SIZE_TOOLCHAIN)
	cmake --build $(SIZE_DIR) -j $(JOBS)
	bash tools/size_report.sh $(SIZE_DIR) $(or $(ARCH),$(shell uname -m)) \
		$(if $(ARCH),$(abspath $(CROSS_SYSROOT)),/) | tee $(SIZE_DIR)/size-report.txt

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(RELEASE_DIR) $(BENCH_BUILD_DIR) $(CROSS_ROOT) quillmarsh_*.deb
