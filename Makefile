# make run   installs what is missing of what the service needs, builds Release and starts the
#            service in the foreground
# make test  installs what is missing of that and of what the tests need, builds, fuzzes the MDX
#            parser, the XMLA request reader and the DIME record reader 30 s each and the
#            ClickHouse block reader 5 s, then runs every test
# make fuzz  fuzzes the MDX parser, the XMLA request reader and the DIME record reader for
#            FUZZ_SECONDS (10 minutes by default)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
FUZZ_DIR ?= build-fuzz
FUZZ_CH_DIR ?= build-fuzz-ch
FUZZ_SECONDS ?= 600

.PHONY: deps deps-tests build test run bench format clean fuzz fuzz-build

# deps installs what building and running the service needs; deps-tests adds what the tests,
# benchmarks and fuzzers need (scripts/install-deps keeps the two lists).
deps:
	scripts/install-deps

deps-tests:
	scripts/install-deps tests

build: deps-tests
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The fuzz runs come first and are told in one line each, so that the test summary closes the
# output; a failing fuzz run still fails the target, after the tests.
test: build fuzz-build
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts $(FUZZ_CH_DIR)/corpus $(FUZZ_CH_DIR)/artifacts \
	  $(FUZZ_DIR)/xmla_request/corpus $(FUZZ_DIR)/xmla_request/artifacts \
	  $(FUZZ_DIR)/dime/corpus $(FUZZ_DIR)/dime/artifacts
	@fuzz=0; \
	$(call fuzz_step,MDX parser,$(call fuzz_command,30),$(FUZZ_DIR)); \
	$(call fuzz_step,XMLA request,$(call xmla_fuzz_command,30),$(FUZZ_DIR)/xmla_request); \
	$(call fuzz_step,DIME reader,$(call dime_fuzz_command,30),$(FUZZ_DIR)/dime); \
	$(call fuzz_step,ClickHouse block reader,$(call ch_fuzz_command,5),$(FUZZ_CH_DIR)); \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600; tests=$$?; \
	if [ $$tests -ne 0 ]; then exit $$tests; fi; exit $$fuzz

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vexa-database-proxy
	exec $(RELEASE_DIR)/bin/vexa-database-proxy

bench: deps-tests
	cmake -S . -B $(RELEASE_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR)-bench -j $(JOBS)

# The libFuzzer programs of the MDX parser, the XMLA request reader and the DIME record reader (in
# folders below the parser's) and the ClickHouse block reader, built with clang, each in a folder
# of its own.
fuzz-build: deps-tests
	CC=clang-14 CXX=clang++-14 cmake -S mdxparse/fuzz -B $(FUZZ_DIR) -G Ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	CC=clang-14 CXX=clang++-14 cmake -S fuzz/xmla_request -B $(FUZZ_DIR)/xmla_request -G Ninja
	cmake --build $(FUZZ_DIR)/xmla_request -j $(JOBS)
	CC=clang-14 CXX=clang++-14 cmake -S fuzz/dime -B $(FUZZ_DIR)/dime -G Ninja
	cmake --build $(FUZZ_DIR)/dime -j $(JOBS)
	CC=clang-14 CXX=clang++-14 cmake -S fuzz/ch_block -B $(FUZZ_CH_DIR) -G Ninja
	cmake --build $(FUZZ_CH_DIR) -j $(JOBS)

fuzz: fuzz-build
	$(call run_fuzzer,$(FUZZ_SECONDS))
	$(call run_xmla_fuzzer,$(FUZZ_SECONDS))
	$(call run_dime_fuzzer,$(FUZZ_SECONDS))

# run_fuzzer SECONDS: starts from the seeds in the repository; inputs it finds go to a corpus in
# the fuzz folder and a failing input to its artifacts folder, so the tree is never written.
fuzz_command = $(FUZZ_DIR)/fuzz_mdxparse -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -dict=mdxparse/fuzz/mdx.dict -artifact_prefix=$(FUZZ_DIR)/artifacts/ \
  -print_final_stats=1 $(FUZZ_DIR)/corpus mdxparse/fuzz/corpus
define run_fuzzer
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts
	$(call fuzz_command,$(1))
endef

# ch_fuzz_command SECONDS: the block reader's fuzzer, kept apart from the tree in the same way.
ch_fuzz_command = $(FUZZ_CH_DIR)/fuzz_ch_block -max_total_time=$(1) -timeout=10 \
  -rss_limit_mb=2048 -max_len=4096 -artifact_prefix=$(FUZZ_CH_DIR)/artifacts/ \
  -print_final_stats=1 $(FUZZ_CH_DIR)/corpus fuzz/ch_block/corpus

# fuzz_step NAME,COMMAND,DIR: runs COMMAND with its output in DIR/fuzz.log and tells the outcome
# in one line; a failure sets the shell variable fuzz to 1.
fuzz_step = if $(2) > $(3)/fuzz.log 2>&1; then \
	  echo "$(1) fuzzing: passed, $$(grep -m1 '^Done ' $(3)/fuzz.log) (log: $(3)/fuzz.log)"; \
	else fuzz=1; \
	  echo "$(1) fuzzing: FAILED: $$(grep -m1 'ERROR' $(3)/fuzz.log);" \
	    "$$(grep -m1 -o 'Test unit written to .*' $(3)/fuzz.log) (log: $(3)/fuzz.log)"; \
	fi

# run_xmla_fuzzer SECONDS: the same for the XMLA request reader, below its own build folder.
xmla_fuzz_command = $(FUZZ_DIR)/xmla_request/fuzz_xmla_request -max_total_time=$(1) -timeout=10 \
  -rss_limit_mb=2048 -max_len=16384 -artifact_prefix=$(FUZZ_DIR)/xmla_request/artifacts/ \
  -print_final_stats=1 $(FUZZ_DIR)/xmla_request/corpus fuzz/xmla_request/corpus
define run_xmla_fuzzer
	mkdir -p $(FUZZ_DIR)/xmla_request/corpus $(FUZZ_DIR)/xmla_request/artifacts
	$(call xmla_fuzz_command,$(1))
endef

# run_dime_fuzzer SECONDS: the same for the DIME record reader. Inputs are at most 64 KiB and no
# allocation may pass 4 MiB, though a record may declare up to 16 MiB of data: the reader's
# buffers grow with the bytes that come, never by what a record declares.
dime_fuzz_command = $(FUZZ_DIR)/dime/fuzz_dime -max_total_time=$(1) -timeout=10 \
  -rss_limit_mb=2048 -malloc_limit_mb=4 -max_len=65536 \
  -artifact_prefix=$(FUZZ_DIR)/dime/artifacts/ -print_final_stats=1 $(FUZZ_DIR)/dime/corpus \
  fuzz/dime/corpus
define run_dime_fuzzer
	mkdir -p $(FUZZ_DIR)/dime/corpus $(FUZZ_DIR)/dime/artifacts
	$(call dime_fuzz_command,$(1))
endef

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(RELEASE_DIR)-bench $(FUZZ_DIR) $(FUZZ_CH_DIR)
