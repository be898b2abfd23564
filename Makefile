# make run   installs what is missing, builds Release and starts the service in the foreground
# make test  installs what is missing, builds, fuzzes the MDX parser 30 s, then runs every test
# make fuzz  fuzzes the MDX parser for FUZZ_SECONDS (10 minutes by default)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600

.PHONY: deps build test run bench format clean fuzz fuzz-build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The fuzz run comes first and is told in one line, so that the test summary closes the output;
# a failing fuzz run still fails the target, after the tests.
test: build fuzz-build
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts
	@if $(call fuzz_command,30) > $(FUZZ_DIR)/fuzz.log 2>&1; then fuzz=0; \
	  echo "MDX parser fuzzing: passed, $$(grep -m1 '^Done ' $(FUZZ_DIR)/fuzz.log) (log: $(FUZZ_DIR)/fuzz.log)"; \
	else fuzz=1; \
	  echo "MDX parser fuzzing: FAILED: $$(grep -m1 'ERROR' $(FUZZ_DIR)/fuzz.log);" \
	    "$$(grep -m1 -o 'Test unit written to .*' $(FUZZ_DIR)/fuzz.log) (log: $(FUZZ_DIR)/fuzz.log)"; \
	fi; \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600; tests=$$?; \
	if [ $$tests -ne 0 ]; then exit $$tests; fi; exit $$fuzz

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vexa-database-proxy
	exec $(RELEASE_DIR)/bin/vexa-database-proxy

bench: deps
	cmake -S . -B $(RELEASE_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR)-bench -j $(JOBS)

# The MDX parser's libFuzzer program, built with clang in a folder of its own.
fuzz-build: deps
	CC=clang-14 CXX=clang++-14 cmake -S mdxparse/fuzz -B $(FUZZ_DIR) -G Ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	$(call run_fuzzer,$(FUZZ_SECONDS))

# run_fuzzer SECONDS: starts from the seeds in the repository; inputs it finds go to a corpus in
# the fuzz folder and a failing input to its artifacts folder, so the tree is never written.
fuzz_command = $(FUZZ_DIR)/fuzz_mdxparse -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -dict=mdxparse/fuzz/mdx.dict -artifact_prefix=$(FUZZ_DIR)/artifacts/ \
  -print_final_stats=1 $(FUZZ_DIR)/corpus mdxparse/fuzz/corpus
define run_fuzzer
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts
	$(call fuzz_command,$(1))
endef

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(RELEASE_DIR)-bench $(FUZZ_DIR)
