# Build modes for the checks that keep the tree sound (scripts/build and .ci/run use them).

# Developer mode: the stricter warnings, and every warning an error.
option(PEVRAX_DEV "stricter warnings (-Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wpedantic), all as errors" OFF)
if(PEVRAX_DEV)
  add_compile_options(-Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wpedantic -Werror)
endif()

# PEVRAX_SANITIZE=address,undefined builds and links everything with those sanitizers; a
# finding ends the process, so the test that caused it fails.
set(PEVRAX_SANITIZE "" CACHE STRING "sanitizers for -fsanitize=, e.g. address,undefined")
if(PEVRAX_SANITIZE)
  add_compile_options(-fsanitize=${PEVRAX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PEVRAX_SANITIZE})
endif()
