# make run   installs what is missing, builds Release and starts the service in the foreground
# make test  installs what is missing, builds, fuzzes the MDX parser and the XMLA request reader
#            30 s each, then runs every test
# make fuzz  fuzzes each of them for FUZZ_SECONDS (10 minutes by default)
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
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts $(FUZZ_DIR)/xmla_request/corpus \
	  $(FUZZ_DIR)/xmla_request/artifacts
	@fuzz=0; \
	if $(call fuzz_command,30) > $(FUZZ_DIR)/fuzz.log 2>&1; then \
	  echo "MDX parser fuzzing: passed, $$(grep -m1 '^Done ' $(FUZZ_DIR)/fuzz.log) (log: $(FUZZ_DIR)/fuzz.log)"; \
	else fuzz=1; \
	  echo "MDX parser fuzzing: FAILED: $$(grep -m1 'ERROR' $(FUZZ_DIR)/fuzz.log);" \
	    "$$(grep -m1 -o 'Test unit written to .*' $(FUZZ_DIR)/fuzz.log) (log: $(FUZZ_DIR)/fuzz.log)"; \
	fi; \
	xlog=$(FUZZ_DIR)/xmla_request/fuzz.log; \
	if $(call xmla_fuzz_command,30) > $$xlog 2>&1; then \
	  echo "XMLA request fuzzing: passed, $$(grep -m1 '^Done ' $$xlog) (log: $$xlog)"; \
	else fuzz=1; \
	  echo "XMLA request fuzzing: FAILED: $$(grep -m1 'ERROR' $$xlog);" \
	    "$$(grep -m1 -o 'Test unit written to .*' $$xlog) (log: $$xlog)"; \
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

# The libFuzzer programs of the MDX parser and of the XMLA request reader, built with clang in a
# folder of their own (the reader's in a folder below the parser's).
fuzz-build: deps
	CC=clang-14 CXX=clang++-14 cmake -S mdxparse/fuzz -B $(FUZZ_DIR) -G Ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	CC=clang-14 CXX=clang++-14 cmake -S fuzz/xmla_request -B $(FUZZ_DIR)/xmla_request -G Ninja
	cmake --build $(FUZZ_DIR)/xmla_request -j $(JOBS)

fuzz: fuzz-build
	$(call run_fuzzer,$(FUZZ_SECONDS))
	$(call run_xmla_fuzzer,$(FUZZ_SECONDS))

# run_fuzzer SECONDS: starts from the seeds in the repository; inputs it finds go to a corpus in
# the fuzz folder and a failing input to its artifacts folder, so the tree is never written.
fuzz_command = $(FUZZ_DIR)/fuzz_mdxparse -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -dict=mdxparse/fuzz/mdx.dict -artifact_prefix=$(FUZZ_DIR)/artifacts/ \
  -print_final_stats=1 $(FUZZ_DIR)/corpus mdxparse/fuzz/corpus
define run_fuzzer
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts
	$(call fuzz_command,$(1))
endef

# run_xmla_fuzzer SECONDS: the same for the XMLA request reader, below its own build folder.
xmla_fuzz_command = $(FUZZ_DIR)/xmla_request/fuzz_xmla_request -max_total_time=$(1) -timeout=10 \
  -rss_limit_mb=2048 -max_len=16384 -artifact_prefix=$(FUZZ_DIR)/xmla_request/artifacts/ \
  -print_final_stats=1 $(FUZZ_DIR)/xmla_request/corpus fuzz/xmla_request/corpus
define run_xmla_fuzzer
	mkdir -p $(FUZZ_DIR)/xmla_request/corpus $(FUZZ_DIR)/xmla_request/artifacts
	$(call xmla_fuzz_command,$(1))
endef

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(RELEASE_DIR)-bench $(FUZZ_DIR)
