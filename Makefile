# The two set-up commands. `make run ARGS="..."` passes arguments to pevrax.
.PHONY: run test build setup clean

run: build
	./build/pevrax $(ARGS)

test:
	scripts/test

build: setup
	scripts/build

setup:
	scripts/setup

clean:
	rm -rf build
