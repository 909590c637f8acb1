# The commands of the README. Each one installs what it needs first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_ARGS ?=
SERVICE  := $(BUILD)/apps/TalixDiscovery/TalixDiscovery

.PHONY: all deps configure build run test soak demo bench fuzz sanitize-address sanitize-thread format clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Start the discovery service in the foreground; Ctrl-C stops it.
run: build
	@if [ ! -x $(SERVICE) ]; then echo "make run: the discovery service is not built yet" >&2; exit 1; fi
	@exec $(SERVICE)

# The churn soak (label soak) runs only through `make soak`.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE soak

# Churn on a network of test hosts (root): SOAK_ARGS="--seconds S --hosts N --seed X".
soak: build
	@$(BUILD)/tests/hosts/talix_churn_soak $(SOAK_ARGS)

# Three test hosts with services, offers and talix-web (root); Ctrl-C removes them.
demo: build
	@$(BUILD)/tests/hosts/talix_demo

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

fuzz: deps
	@scripts/run-fuzzers.sh $${FUZZ_SECONDS:-300}

sanitize-address:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_ARGS="-DTALIX_SANITIZER=address -DTALIX_BUILD_BENCH=OFF"

sanitize-thread:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_ARGS="-DTALIX_SANITIZER=thread -DTALIX_BUILD_BENCH=OFF"

format:
	@git ls-files '*.h' '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz

# The Debian package, built from the plain build: $(BUILD)/talix-discovery_<version>_<arch>.deb.
# check-package also runs lintian and the packaged programs from a scratch root;
# check-format fails on C++ files that `make format` would change.
.PHONY: package check-package check-format
package: build
	@cd $(BUILD) && cpack -G DEB

check-package: build
	@scripts/check-package.sh $(BUILD)

check-format:
	@scripts/check-format.sh
