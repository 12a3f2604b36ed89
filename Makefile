# The two set-up commands. `make run ARGS="..."` passes arguments to pevrax.
.PHONY: run test build setup clean

# Without ARGS: the web UI on its defaults (http://127.0.0.1:8484), after a first `config init`.
run: build
ifeq ($(strip $(ARGS)),)
	@test -f "$$(./build/pevrax config path)/config.yaml" || ./build/pevrax config init
	./build/pevrax serve
else
	./build/pevrax $(ARGS)
endif

test:
	scripts/test

build: setup
	scripts/build

setup:
	scripts/setup

clean:
	rm -rf build
